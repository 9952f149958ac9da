#include "internal/platform/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vendaro::platform {

// Shared with the workers, which keep it alive until their threads have left it.
struct TaskPool::State : std::enable_shared_from_this<State> {
  explicit State(PoolOptions o) : options(o) {}

  bool Enqueue(std::function<void()> fn, bool only_if_free);
  // Under mu: starts one more worker; false when the system refused a thread.
  bool Spawn();
  void Work();
  // Joins the workers that ended on their own (called without mu).
  void Reap();

  const PoolOptions options;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;   // started and not yet ended
  std::size_t starting = 0;  // started, not yet looking at the queue
  std::size_t waiting = 0;   // looking for a task
  std::size_t to_end = 0;    // waiting workers asked to end by EndIdleWorkers
  std::condition_variable ended_one;
  bool stopping = false;
  // The thread of every worker still in Work, and those that left it (idle above the floor)
  // and wait to be joined.
  std::unordered_map<std::thread::id, std::thread> threads;
  std::vector<std::thread> ended;
};

TaskPool::TaskPool(PoolOptions options) : state_(std::make_shared<State>(options)) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < options.min_workers; ++i) {
    if (!state_->Spawn()) break;
  }
}

TaskPool::~TaskPool() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    for (auto& [id, thread] : state_->threads) workers.push_back(std::move(thread));
    state_->threads.clear();
    for (auto& thread : state_->ended) workers.push_back(std::move(thread));
    state_->ended.clear();
    state_->wake.notify_all();
  }
  // What the dropped tasks captured goes without the lock: its destructors may use the pool.
  dropped.clear();
  for (auto& thread : workers) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // this worker goes on to leave Work once the destructor returns
    } else {
      thread.join();
    }
  }
}

TaskPool& TaskPool::Default() {
  static auto* pool = [] {
    const std::size_t cpus = std::max(2u, std::thread::hardware_concurrency());
    return new TaskPool(PoolOptions{.min_workers = cpus, .max_workers = 64 * cpus});
  }();
  return *pool;
}

TaskPool& TaskPool::Calls() {
  static auto* pool = [] {
    const std::size_t cpus = std::max(2u, std::thread::hardware_concurrency());
    return new TaskPool(PoolOptions{.min_workers = 1, .max_workers = 64 * cpus});
  }();
  return *pool;
}

Status TaskPool::Submit(std::function<void()> fn) {
  if (!state_->Enqueue(std::move(fn), false)) {
    return Fail("start task: no worker thread available");
  }
  return Ok();
}

void TaskPool::EndIdleWorkers(std::chrono::milliseconds bound) {
  {
    std::unique_lock lock(state_->mu);
    const std::size_t above = state_->workers > state_->options.min_workers
                                  ? state_->workers - state_->options.min_workers
                                  : 0;
    state_->to_end = std::min(state_->waiting, above);
    if (state_->to_end == 0) return;
    state_->wake.notify_all();
    state_->ended_one.wait_for(lock, bound,
                               [&] { return state_->to_end == 0 || state_->stopping; });
    state_->to_end = 0;  // those that did not answer in time end by their idle time
  }
  state_->Reap();
}

bool TaskPool::TrySubmit(std::function<void()> fn) { return state_->Enqueue(std::move(fn), true); }

TaskPool::Stats TaskPool::Snapshot() const {
  std::lock_guard lock(state_->mu);
  return Stats{.workers = state_->workers,
               .running = state_->workers - state_->waiting - state_->starting,
               .queued = state_->queue.size()};
}

bool TaskPool::State::Enqueue(std::function<void()> fn, bool only_if_free) {
  Reap();
  std::lock_guard lock(mu);
  if (stopping) return false;
  // Every queued task is matched by a worker that will look at the queue.
  if (waiting + starting > queue.size()) {
    queue.push_back(std::move(fn));
    wake.notify_one();
    return true;
  }
  if (workers < options.max_workers && Spawn()) {
    queue.push_back(std::move(fn));
    return true;
  }
  if (only_if_free || workers == 0) return false;
  queue.push_back(std::move(fn));
  return true;
}

bool TaskPool::State::Spawn() {
  try {
    // The new worker waits for mu, held here, before it looks at anything.
    std::thread thread([self = shared_from_this()] { self->Work(); });
    threads.emplace(thread.get_id(), std::move(thread));
  } catch (const std::system_error&) {
    return false;
  }
  ++workers;
  ++starting;
  return true;
}

void TaskPool::State::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(ended);
  }
  for (auto& thread : done) thread.join();
}

void TaskPool::State::Work() {
  std::unique_lock lock(mu);
  --starting;
  while (!stopping) {
    if (!queue.empty()) {
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A task's exception ends that task only.
      }
      fn = nullptr;  // what the task captured goes before the worker counts as free
      lock.lock();
      continue;
    }
    ++waiting;
    const bool woken =
        wake.wait_for(lock, options.idle, [&] { return stopping || !queue.empty() || to_end > 0; });
    --waiting;
    if (stopping || !queue.empty()) continue;
    if (to_end > 0) {
      if (workers > options.min_workers) {
        --to_end;
        break;
      }
      to_end = 0;  // the floor stays
      ended_one.notify_all();
      continue;
    }
    if (!woken && workers > options.min_workers) break;
  }
  --workers;
  ended_one.notify_all();
  // Joined by the next Submit or the destructor; a worker the destructor took (or detached)
  // is no longer listed.
  if (auto it = threads.find(std::this_thread::get_id()); it != threads.end()) {
    ended.push_back(std::move(it->second));
    threads.erase(it);
  }
}

struct Beside::State {
  std::mutex mu;
  std::condition_variable done_cv;
  std::function<void()> fn;
  bool claimed = false;  // someone has begun fn; nobody else will
  bool done = false;
  std::exception_ptr error;

  // Runs fn unless someone else has claimed it.
  void Claim() {
    {
      std::lock_guard lock(mu);
      if (claimed) return;
      claimed = true;
    }
    std::exception_ptr thrown;
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(mu);
    fn = nullptr;  // what fn captured goes before the caller may leave its scope
    error = thrown;
    done = true;
    done_cv.notify_all();
  }
};

Beside::Beside(std::function<void()> fn, TaskPool& pool) : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
  // Refused: the caller runs it when it waits.
  (void)pool.TrySubmit([state = state_] { state->Claim(); });
}

Beside::~Beside() {
  try {
    Wait();
  } catch (...) {
    // Nobody asked for fn's exception.
  }
}

void Beside::Wait() {
  state_->Claim();
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [&] { return state_->done; });
  if (auto error = std::exchange(state_->error, nullptr)) std::rethrow_exception(error);
}

}  // namespace vendaro::platform
