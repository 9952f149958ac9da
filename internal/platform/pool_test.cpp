#include "internal/platform/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/platform/test_waits.hpp"

namespace vendaro::platform {
namespace {

const auto kBound = test_waits::Bound(test_waits::kBound);

// Holds tasks until opened, and records what they did.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::size_t started = 0;
  std::vector<int> order;

  void Hold() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait_for(lock, kBound, [&] { return open; });
  }
  void Record(int n) {
    std::lock_guard lock(mu);
    order.push_back(n);
    cv.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool Await(const std::function<bool()>& cond) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, cond);
  }
};

bool Eventually(const std::function<bool()>& cond) {
  // Polls pool statistics that have no notification of their own.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(TaskPoolTest, TasksBeyondTheLimitWaitQueued) {
  Board board;
  TaskPool pool(PoolOptions{.min_workers = 0, .max_workers = 2});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Submit([&] { board.Hold(); }));
  ASSERT_TRUE(board.Await([&] { return board.started == 2; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&board, i] { board.Record(i); }));
  EXPECT_FALSE(pool.TrySubmit([] {})) << "a full pool takes nothing at once";
  EXPECT_EQ(pool.Snapshot().workers, 2u);
  EXPECT_EQ(pool.Snapshot().queued, 5u);
  EXPECT_TRUE(board.order.empty());
  board.Open();
  ASSERT_TRUE(board.Await([&] { return board.order.size() == 5; }));
  EXPECT_LE(pool.Snapshot().workers, 2u);
}

TEST(TaskPoolTest, OneWorkerRunsQueuedTasksStrictlyInOrder) {
  Board board;
  TaskPool pool(PoolOptions{.min_workers = 0, .max_workers = 1});
  ASSERT_TRUE(pool.Submit([&] { board.Hold(); }));
  ASSERT_TRUE(board.Await([&] { return board.started == 1; }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Submit([&board, i] { board.Record(i); }));
  board.Open();
  ASSERT_TRUE(board.Await([&] { return board.order.size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(board.order[i], i);
}

TEST(TaskPoolTest, IdleWorkersAreReusedAndThoseAboveTheFloorEnd) {
  Board board;
  TaskPool pool(
      PoolOptions{.min_workers = 1, .max_workers = 8, .idle = std::chrono::milliseconds(20)});
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&board, i] { board.Record(i); }));
    ASSERT_TRUE(board.Await([&] { return board.order.size() == static_cast<std::size_t>(i + 1); }));
    ASSERT_TRUE(Eventually([&] { return pool.Snapshot().running == 0; }));
  }
  EXPECT_EQ(pool.Snapshot().workers, 1u) << "one task at a time needs one thread";

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { board.Hold(); }));
  ASSERT_TRUE(board.Await([&] { return board.started == 4; }));
  EXPECT_EQ(pool.Snapshot().workers, 4u) << "tasks that wait do not queue behind each other";
  board.Open();
  EXPECT_TRUE(Eventually([&] { return pool.Snapshot().workers == 1; }));
}

// A burst's idle workers above the floor end when asked, without their idle time; a busy
// worker is left to its task, and the pool goes on serving.
TEST(TaskPoolTest, EndingIdleWorkersKeepsTheFloorAndTheBusyOnes) {
  Board busy, burst, after;
  TaskPool pool(PoolOptions{.min_workers = 2, .max_workers = 8, .idle = std::chrono::hours(1)});
  ASSERT_TRUE(pool.Submit([&] { busy.Hold(); }));
  ASSERT_TRUE(busy.Await([&] { return busy.started == 1; }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { burst.Hold(); }));
  ASSERT_TRUE(burst.Await([&] { return burst.started == 4; }));
  ASSERT_EQ(pool.Snapshot().workers, 5u);
  burst.Open();
  ASSERT_TRUE(Eventually([&] { return pool.Snapshot().running == 1; }));

  pool.EndIdleWorkers(kBound);
  EXPECT_EQ(pool.Snapshot().workers, 2u) << "the busy worker and one idle one for the floor";
  EXPECT_EQ(pool.Snapshot().running, 1u);
  pool.EndIdleWorkers(kBound);  // nothing above the floor: nothing ends
  EXPECT_EQ(pool.Snapshot().workers, 2u);

  busy.Open();
  ASSERT_TRUE(Eventually([&] { return pool.Snapshot().running == 0; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&after, i] { after.Record(i); }));
  ASSERT_TRUE(after.Await([&] { return after.order.size() == 3; }));
  ASSERT_TRUE(Eventually([&] { return pool.Snapshot().running == 0; }));
  EXPECT_GE(pool.Snapshot().workers, 2u);
}

TEST(TaskPoolTest, AThrowingTaskLeavesTheWorkerServing) {
  Board board;
  TaskPool pool(PoolOptions{.min_workers = 0, .max_workers = 1});
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([&] { board.Record(1); }));
  EXPECT_TRUE(board.Await([&] { return board.order.size() == 1; }));
}

// Tells when what a task captured is destroyed.
struct Dropped {
  std::function<void()> on_drop;
  ~Dropped() {
    if (on_drop) on_drop();
  }
};

// The pool goes while a task runs and another waits: the waiting one is dropped unrun, and
// the destructor returns only once the running one has ended and no worker holds anything
// the tasks captured.
TEST(TaskPoolTest, TheDestructorDropsTheQueueAndWaitsForTheRunningTask) {
  Board board;
  std::atomic<bool> finished{false}, queued_ran{false};
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::jthread opener;
  {
    TaskPool pool(PoolOptions{.min_workers = 0, .max_workers = 1});
    ASSERT_TRUE(pool.Submit([&board, &finished, captured] {
      board.Hold();
      finished = true;
    }));
    ASSERT_TRUE(board.Await([&] { return board.started == 1; }));
    // Opened once the destructor has dropped the queued task, so it is under way by then.
    auto dropped = std::make_shared<Dropped>();
    dropped->on_drop = [&] { opener = std::jthread([&] { board.Open(); }); };
    ASSERT_TRUE(pool.Submit([dropped, captured, &queued_ran] { queued_ran = true; }));
    dropped.reset();
    captured.reset();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_TRUE(watch.expired());
}

// The last owner of a pool may let it go in one of the pool's own tasks: the destructor then
// runs on that worker and waits for the others only.
TEST(TaskPoolTest, APoolReleasedByItsOwnTaskGoesWithoutWaitingForThatTask) {
  // Lets the pool go when the task's captures are destroyed, then tells the test.
  struct LastOwner {
    std::shared_ptr<TaskPool> pool;
    Board* board;
    ~LastOwner() {
      pool.reset();
      if (board != nullptr) board->Record(1);
    }
  };
  Board board;
  auto pool = std::make_shared<TaskPool>(PoolOptions{.min_workers = 1, .max_workers = 2});
  std::weak_ptr<TaskPool> watch = pool;
  auto owner = std::make_shared<LastOwner>(pool, &board);
  ASSERT_TRUE(pool->Submit([&board, owner] { board.Hold(); }));
  owner.reset();
  ASSERT_TRUE(board.Await([&] { return board.started == 1; }));
  pool.reset();
  board.Open();
  ASSERT_TRUE(board.Await([&] { return board.order.size() == 1; }));
  EXPECT_TRUE(watch.expired());
}

// With a worker free, fn runs on it while the caller goes on.
TEST(BesideTest, RunsOnAFreeWorkerWhileTheCallerGoesOn) {
  Board board;
  TaskPool pool(PoolOptions{.min_workers = 1, .max_workers = 1});
  std::thread::id ran_on;
  Beside beside(
      [&] {
        ran_on = std::this_thread::get_id();
        board.Hold();
      },
      pool);
  ASSERT_TRUE(board.Await([&] { return board.started == 1; }));
  board.Open();
  beside.Wait();
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// With every worker busy, the caller runs fn itself when it waits, and fn runs once only: the
// worker that frees up later finds it taken. What fn throws comes out of Wait.
TEST(BesideTest, ABusyPoolLeavesItToTheCallerOnce) {
  Board board;
  TaskPool pool(PoolOptions{.min_workers = 0, .max_workers = 1});
  ASSERT_TRUE(pool.Submit([&] { board.Hold(); }));
  ASSERT_TRUE(board.Await([&] { return board.started == 1; }));
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  {
    Beside beside(
        [&] {
          ++runs;
          ran_on = std::this_thread::get_id();
          throw std::runtime_error("scan failed");
        },
        pool);
    EXPECT_THROW(beside.Wait(), std::runtime_error);
  }
  board.Open();
  ASSERT_TRUE(pool.Submit([&] { board.Record(1); }));
  ASSERT_TRUE(board.Await([&] { return board.order.size() == 1; }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vendaro::platform
