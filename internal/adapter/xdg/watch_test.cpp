#include "internal/adapter/xdg/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/adapter/xdg/test_support.hpp"
#include "internal/testkit/gate.hpp"

namespace vendaro::xdg {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Tree;

// A watcher driven step by step: polls never wait, and time moves only when the test says.
struct Driven {
  std::vector<std::string> dirs;
  int listings = 0;
  int actions = 0;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  platform::CapturingLogger log;
  Watcher w;

  explicit Driven(std::vector<std::string> d)
      : dirs(std::move(d)),
        w(
            [this] {
              ++listings;
              return dirs;
            },
            log.logger(), [this] { ++actions; }, WatchTiming{0ms, 1000ms, 30000ms},
            [this] { return now; }) {}

  void Step() { ASSERT_TRUE(w.Step()); }
  void Pass(std::chrono::milliseconds d) {
    now += d;
    Step();
  }
};

TEST(WatcherTest, ChangeLeadsToOneActionAfterTheQuietTimeThenARefresh) {
  Tree t;
  Driven d({t.Mkdir("profiles")});
  ASSERT_TRUE(d.w.Open());
  EXPECT_EQ(d.listings, 1);
  ASSERT_EQ(d.w.Table().size(), 1u);

  t.Write("profiles/new-link", "x");
  d.Step();
  d.Pass(999ms);
  EXPECT_EQ(d.actions, 0);
  d.Pass(1ms);
  EXPECT_EQ(d.actions, 1);
  EXPECT_EQ(d.listings, 2);
  for (int i = 0; i < 3; ++i) d.Pass(1s);
  EXPECT_EQ(d.actions, 1);
}

TEST(WatcherTest, SteadyChangesPostponeTheAction) {
  Tree t;
  Driven d({t.Mkdir("profiles")});
  ASSERT_TRUE(d.w.Open());
  for (int i = 0; i < 10; ++i) {
    t.Write("profiles/f" + std::to_string(i), "x");
    d.Step();
    d.now += 200ms;
  }
  EXPECT_EQ(d.actions, 0);
  d.Pass(799ms);  // 999 ms after the last change
  EXPECT_EQ(d.actions, 0);
  d.Pass(1ms);
  EXPECT_EQ(d.actions, 1);
}

TEST(WatcherTest, WatchesFollowTheListAtEachRenewal) {
  Tree t;
  const std::string kept = t.Mkdir("kept");
  const std::string dropped = t.Mkdir("dropped");
  const std::string later = t.Path("later");
  Driven d({kept, dropped, later});
  ASSERT_TRUE(d.w.Open());
  EXPECT_EQ(d.w.Table().size(), 2u);

  // Nothing happens before the renewal is due; a missing directory is no log record.
  t.Mkdir("later");
  d.dirs = {kept, later};
  d.Pass(30s);
  EXPECT_EQ(d.listings, 1);
  d.Pass(1ms);
  EXPECT_EQ(d.listings, 2);
  std::vector<std::string> watched;
  for (const auto& [dir, wd] : d.w.Table()) watched.push_back(dir);
  EXPECT_THAT(watched, ElementsAre(kept, later));
  EXPECT_THAT(d.log.Lines(), IsEmpty());
  // Dropping a watch queues its IN_IGNORED event, which counts like any other.
  d.Step();
  d.Pass(1s);
  EXPECT_EQ(d.actions, 1);
  d.actions = 0;

  // The dropped directory no longer counts; the new one does.
  t.Write("dropped/f", "x");
  d.Step();
  d.Pass(2s);
  EXPECT_EQ(d.actions, 0);
  t.Write("later/f", "x");
  d.Step();
  d.Pass(1s);
  EXPECT_EQ(d.actions, 1);
}

TEST(WatcherTest, ADirectoryCreatedAgainIsWatchedAgain) {
  struct Case {
    const char* name;
    bool before_action;  // created again before the action's refresh, else after it
  } cases[] = {{"at once", true}, {"later", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    const std::string dir = t.Mkdir("profile");
    Driven d({dir});
    ASSERT_TRUE(d.w.Open());
    testing::stdfs::remove_all(dir);
    if (c.before_action) t.Mkdir("profile");
    d.Step();
    d.Pass(1s);
    ASSERT_EQ(d.actions, 1);
    if (!c.before_action) {
      EXPECT_THAT(d.w.Table(), IsEmpty());
      t.Mkdir("profile");
      d.Pass(30001ms);
    }
    ASSERT_EQ(d.w.Table().size(), 1u);
    // Whatever the deletion queued is read and acted on first.
    for (int i = 0; i < 4; ++i) d.Step();
    d.Pass(1s);
    d.actions = 0;

    t.Write("profile/app.desktop", "x");
    d.Step();
    d.Pass(1s);
    EXPECT_EQ(d.actions, 1);
  }
}

TEST(WatcherTest, WithoutEventsOnlyTheListIsRenewed) {
  Tree t;
  Driven d({t.Mkdir("profiles")});
  ASSERT_TRUE(d.w.Open());
  for (int i = 0; i < 3; ++i) d.Pass(30001ms);
  EXPECT_EQ(d.listings, 4);
  EXPECT_EQ(d.actions, 0);
}

TEST(RefreshTest, FailuresAndSharedDirectories) {
  Tree t;
  const std::string dir = t.Mkdir("dir");
  const std::string alias = t.Link(dir, "alias");
  t.Write("file", "x");
  platform::CapturingLogger log;
  platform::fs::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  WatchTable table;
  refresh(fd.Get(), table, {dir, alias, t.Path("file/sub"), t.Path("missing")}, *log.logger());
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[dir], table[alias]);
  EXPECT_NE(log.Find({"level=DEBUG", "watch failed", "file/sub", "not a directory"}), "");
  EXPECT_EQ(log.Find({"missing"}), "");

  // The directory behind both names stays watched while one of them is listed.
  refresh(fd.Get(), table, {dir}, *log.logger());
  EXPECT_EQ(table.size(), 1u);
  t.Write("dir/f", "x");
  char buf[512];
  EXPECT_GT(::read(fd.Get(), buf, sizeof buf), 0);
}

// A list that others can lengthen (a directory per cask they create) takes no more than its
// share of the user's watches; those listed first are watched, and a place freed by a
// directory leaving the list goes to the next one listed.
TEST(RefreshTest, WatchesAreBoundedInListOrder) {
  Tree t;
  std::vector<std::string> dirs;
  for (size_t i = 0; i < kMaxWatches + 16; ++i) dirs.push_back(t.Mkdir("d" + std::to_string(i)));
  platform::CapturingLogger log;
  platform::fs::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  WatchTable table;
  refresh(fd.Get(), table, dirs, *log.logger());
  EXPECT_EQ(table.size(), kMaxWatches);
  EXPECT_TRUE(table.contains(dirs.front()));
  EXPECT_FALSE(table.contains(dirs[kMaxWatches]));
  EXPECT_NE(log.Find({"level=DEBUG", "watch limit reached", dirs[kMaxWatches]}), "");

  dirs.erase(dirs.begin());
  refresh(fd.Get(), table, dirs, *log.logger());
  EXPECT_EQ(table.size(), kMaxWatches);
  EXPECT_TRUE(table.contains(dirs[kMaxWatches - 1]));
}

// A directory moved away and replaced by a new one under its name keeps its watch in the
// kernel (the watch follows the old directory): only the comparison of the directory behind
// the name with the watched one finds out, and the new one is then watched.
TEST(RefreshTest, ADirectoryReplacedUnderItsNameIsWatchedAnew) {
  Tree t;
  const std::string dir = t.Mkdir("profile");
  platform::CapturingLogger log;
  platform::fs::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  WatchTable table;
  refresh(fd.Get(), table, {dir}, *log.logger());
  ASSERT_EQ(table.size(), 1u);
  const WatchedDir old = table[dir];

  ASSERT_EQ(::rename(dir.c_str(), t.Path("moved").c_str()), 0);
  t.Mkdir("profile");
  refresh(fd.Get(), table, {dir}, *log.logger());
  ASSERT_EQ(table.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(table[dir].ino, st.st_ino);
  EXPECT_NE(table[dir].wd, old.wd);

  alignas(inotify_event) char buf[4096];
  while (::read(fd.Get(), buf, sizeof buf) > 0) {
  }
  t.Write("profile/app.desktop", "x");
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  ASSERT_GE(n, static_cast<ssize_t>(sizeof(inotify_event)));
  inotify_event ev;
  std::memcpy(&ev, buf, sizeof ev);
  EXPECT_EQ(ev.wd, table[dir].wd);
}

int inotifyDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

TEST(WatchTest, EndsWithItsContextAndClosesTheInstance) {
  Tree t;
  const std::string dir = t.Mkdir("profiles");
  const int before = inotifyDescriptors();
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  testkit::Gate listed;
  std::promise<platform::Status> done;
  auto result = done.get_future();
  std::thread task([&, ctx = ctx] {
    done.set_value(Watch(
        ctx,
        [&] {
          (void)listed.Pass(0s);
          return std::vector<std::string>{dir};
        },
        nullptr, [] {}));
  });
  ASSERT_TRUE(listed.WaitArrivals(1));
  EXPECT_EQ(inotifyDescriptors(), before + 1);
  cancel();
  ASSERT_EQ(result.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready);
  task.join();
  const platform::Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::Is(st.error(), platform::ErrCanceled()));
  EXPECT_EQ(inotifyDescriptors(), before);
}

}  // namespace
}  // namespace vendaro::xdg
