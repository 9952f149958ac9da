#include "internal/adapter/poller/poller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/adapter/poller/schedule.hpp"
#include "internal/adapter/poller/system_remote.hpp"
#include "internal/platform/strings.hpp"
#include "internal/testkit/gate.hpp"
#include "internal/testkit/scratch.hpp"
#include "pkg/vendaroapi/client/fake_daemon_test.hpp"
#include "tests/harness/test_bus.hpp"

namespace vendaro::poller {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Duration;
using platform::Time;

const auto kBound = testkit::Bound(testkit::kBound);

Time At(const char* text) { return *platform::ParseRFC3339(text); }

// A clock whose time moves only when the test says so; due timers run on the test's thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}

  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  TimerID After(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const TimerID id = next_++;
    timers_.emplace(id, Timer{now_.Add(d), std::move(fn)});
    cv_.notify_all();
    return id;
  }
  void Cancel(TimerID id) override {
    std::lock_guard lock(mu_);
    timers_.erase(id);
    cv_.notify_all();
  }

  // Moves to each due timer in turn, runs it, and ends at now + d.
  void Advance(Duration d) {
    const Time end = Now().Add(d);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
          if (it->second.when <= end &&
              (due == timers_.end() || it->second.when < due->second.when))
            due = it;
        }
        if (due == timers_.end()) {
          now_ = end;
          return;
        }
        now_ = std::max(now_, due->second.when);
        fn = std::move(due->second.fn);
        timers_.erase(due);
      }
      fn();
    }
  }
  void AdvanceTo(const char* when) { Advance(At(when).Sub(Now())); }

  bool WaitArmed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return !timers_.empty(); });
  }

  // Waits until the pending timers are due exactly at the given times (any order).
  bool WaitPending(std::vector<Time> want) {
    std::sort(want.begin(), want.end());
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      std::vector<Time> have;
      for (const auto& [id, t] : timers_) have.push_back(t.when);
      std::sort(have.begin(), have.end());
      return have == want;
    });
  }

 private:
  struct Timer {
    Time when;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  std::map<TimerID, Timer> timers_;
  TimerID next_ = 1;
};

// Everything the fakes see, with a wait for any condition on it.
struct World {
  std::mutex mu;
  std::condition_variable cv;
  int refreshes = 0, checks = 0, applies = 0, busy_queries = 0, os_checks = 0, upgrades = 0;
  bool busy = false;
  std::vector<api::UpdateInfo> updates;
  api::OSStatus os;
  bool notify_fails = false;
  bool notify_hangs = false;                                // until the call's context ends
  std::vector<std::pair<size_t, NotificationID>> notified;  // (entries, replaced id)
  std::vector<NotificationID> closed;
  std::vector<std::pair<std::string, NotificationID>> os_notified;  // (signature, replaced id)
  std::vector<std::string> logs;
  NotificationID next_id = 100;
  // Runs inside every Refresh, on the poller's task, outside mu.
  std::function<void()> on_refresh;

  template <class F>
  bool Wait(F pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, pred);
  }
  template <class F>
  void Set(F change) {
    std::lock_guard lock(mu);
    change();
  }
  template <class F>
  auto Read(F read) {
    std::lock_guard lock(mu);
    return read();
  }
  int Logged(std::string_view fragment) {
    std::lock_guard lock(mu);
    return CountLogs(fragment);
  }
  // For wait predicates, which run under mu.
  int CountLogs(std::string_view fragment) const {
    return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.find(fragment) != std::string::npos;
    }));
  }
  void Note(std::function<void()> f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

struct FakeChecker final : CheckUpdater, BusyChecker {
  explicit FakeChecker(World& w) : w(w) {}
  platform::Result<std::string> ApplyAllUpdates(const Context&) override {
    std::string id;
    w.Note([&] { id = "op-" + std::to_string(++w.applies); });
    return id;
  }
  platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(const Context&) override {
    std::vector<api::UpdateInfo> list;
    w.Note([&] {
      ++w.checks;
      list = w.updates;
    });
    return list;
  }
  platform::Status Refresh(const Context&) override {
    std::function<void()> hook;
    w.Note([&] {
      ++w.refreshes;
      hook = w.on_refresh;
    });
    if (hook) hook();
    return platform::Ok();
  }
  bool UpdateInProgress() override {
    bool busy = false;
    w.Note([&] {
      ++w.busy_queries;
      busy = w.busy;
    });
    return busy;
  }
  World& w;
};

struct FakeOS final : OSUpgrader, RemoteOSStatuser {
  explicit FakeOS(World& w) : w(w) {}
  platform::Result<api::OSStatus> CheckUpgrade(const Context&) override {
    api::OSStatus s;
    w.Note([&] {
      ++w.os_checks;
      s = w.os;
    });
    return s;
  }
  platform::Result<std::string> Upgrade(const Context&) override {
    w.Note([&] { ++w.upgrades; });
    return std::string("os-op");
  }
  platform::Result<api::OSStatus> Status(const Context& ctx) override { return CheckUpgrade(ctx); }
  World& w;
};

struct FakeNotifier final : Notifier {
  explicit FakeNotifier(World& w) : w(w) {}
  platform::Status Close(const Context&, NotificationID id) override {
    w.Note([&] { w.closed.push_back(id); });
    return platform::Ok();
  }
  platform::Result<NotificationID> NotifyOS(const Context&, const api::OSStatus& status,
                                            NotificationID replace) override {
    NotificationID id = 0;
    w.Note([&] {
      w.os_notified.emplace_back(Poller::osSignature(status), replace);
      id = w.next_id++;
    });
    return id;
  }
  platform::Result<NotificationID> NotifyUpdates(const Context& ctx, const api::Scope&,
                                                 const std::vector<api::UpdateInfo>& updates,
                                                 NotificationID replace) override {
    bool fail = false, hang = false;
    NotificationID id = 0;
    w.Note([&] {
      fail = w.notify_fails;
      hang = w.notify_hangs;
      if (!fail && !hang) {
        w.notified.emplace_back(updates.size(), replace);
        id = w.next_id++;
      }
    });
    if (hang) {
      // Far longer than the test waits for a check.
      std::mutex m;
      std::condition_variable_any ended;
      std::unique_lock lock(m);
      ended.wait_for(lock, ctx.StopToken(), 6 * kBound, [] { return false; });
      return platform::Fail(ctx.Err().value_or(platform::Error("still hanging")));
    }
    if (fail) return platform::Fail("notification service gone");
    return id;
  }
  World& w;
};

api::UpdateInfo Update(const std::string& id, const std::string& version = "2") {
  api::UpdateInfo u;
  u.PackageID = id;
  u.Name = id;
  u.Backend = "flatpak";
  u.Scope = "user";
  u.NewVersion = version;
  return u;
}

api::OSDeployment Staged() {
  api::OSDeployment d;
  d.Image = "img";
  d.Version = "42";
  d.Digest = "sha256:abc";
  return d;
}

api::DaemonSettings Settings(const std::string& interval, bool autoUpdate,
                             const std::string& cron) {
  api::DaemonSettings s;
  s.Poller.Interval = interval;
  s.Updates.Auto = autoUpdate;
  s.Updates.Cron = cron;
  s.OS.Check = true;
  return s;
}

// One poller running on its own thread against the fakes.
class PollerTest : public ::testing::Test {
 protected:
  void Start(PollerConfig cfg, const char* start = "2024-01-01T01:00:00Z") {
    clock = std::make_shared<FakeClock>(At(start));
    cfg.Checker = checker;
    cfg.Busy = checker;
    if (!cfg.OS && !cfg.RemoteOS) cfg.OS = os;
    cfg.Logger = std::make_shared<platform::Logger>(
        platform::Level::kDebug,
        [this](std::string_view line) { world.Note([&] { world.logs.emplace_back(line); }); });
    const bool periodic = cfg.Interval > Duration(0);
    auto p = New(std::move(cfg), clock);
    ASSERT_TRUE(p) << p.error().What();
    poller = *p;
    auto [ctx, cancel] = platform::WithCancel(testkit::Background());
    cancel_ = cancel;
    thread = std::thread([p = poller, ctx = ctx] { p->Run(ctx); });
    // Run has taken its first snapshot: the 30-second timer is armed, or it waits for settings.
    if (periodic) {
      ASSERT_TRUE(clock->WaitArmed());
    } else {
      ASSERT_TRUE(world.Wait([&] { return !world.logs.empty(); }));
    }
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread.joinable()) thread.join();
  }
  // Fires the next check and waits until its OS phase ran (the notification decision is done).
  void Check(Duration advance, int expect_os_checks) {
    clock->Advance(advance);
    ASSERT_TRUE(world.Wait([&] { return world.os_checks == expect_os_checks; }))
        << "check " << expect_os_checks;
    // After the first check the loop arms its ticker and cron timer; later ticks re-arm the
    // ticker while the clock moves.
    if (expect_os_checks == 1) {
      ASSERT_TRUE(clock->WaitArmed());
    }
  }
  Time Now() { return clock->Now(); }

  World world;
  std::shared_ptr<FakeChecker> checker = std::make_shared<FakeChecker>(world);
  std::shared_ptr<FakeOS> os = std::make_shared<FakeOS>(world);
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>(world);
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Poller> poller;
  std::function<void()> cancel_;
  std::thread thread;
};

PollerConfig Config(const std::string& interval, bool autoUpdate, const std::string& cron = "") {
  PollerConfig cfg;
  cfg.Scope = "system";
  cfg.Interval = IntervalOf(interval);
  cfg.AutoUpdate = autoUpdate;
  cfg.Cron = cron;
  cfg.OSCheck = true;
  return cfg;
}

TEST_F(PollerTest, FirstCheckAfterThirtySecondsThenEveryIntervalAndAutoUpdateOnlyOnPeriodicChecks) {
  world.Set([&] { world.updates = {Update("a")}; });
  Start(Config("24h", true));
  ASSERT_TRUE(clock->WaitPending({Now().Add(30s)}));
  clock->Advance(29s);
  EXPECT_EQ(world.Read([&] { return world.checks; }), 0);

  Check(1s, 1);  // the first check, 30 s after start, never updates
  ASSERT_TRUE(clock->WaitPending({Now().Add(24h)}));  // armed after the first check ended
  EXPECT_EQ(world.Read([&] { return std::pair(world.refreshes, world.applies); }), std::pair(1, 0));

  clock->Advance(24h);
  ASSERT_TRUE(world.Wait([&] { return world.applies == 1; }));
  EXPECT_EQ(world.Read([&] { return world.checks; }), 2);

  // An update operation is running: the periodic check does not start another.
  world.Set([&] { world.busy = true; });
  clock->Advance(24h);
  ASSERT_TRUE(world.Wait([&] { return world.busy_queries == 2; }));
  EXPECT_EQ(world.Read([&] { return world.applies; }), 1);
  ASSERT_TRUE(world.Wait([&] {
    return !world.logs.empty() && world.logs.back().find("already running") != std::string::npos;
  }));

  // Nothing found: nothing applied.
  world.Set([&] {
    world.busy = false;
    world.updates.clear();
  });
  Check(24h, 4);
  clock->Advance(24h);  // the next check proves the previous one has ended
  ASSERT_TRUE(world.Wait([&] { return world.os_checks == 5; }));
  EXPECT_EQ(world.Read([&] { return world.applies; }), 1);
}

// A positive interval below the shortest a change may set (a file edited by hand) checks at
// that shortest interval, not back to back.
TEST_F(PollerTest, AStoredIntervalBelowAMinuteChecksEveryMinute) {
  EXPECT_EQ(IntervalOf("1ns"), kMinInterval);
  EXPECT_EQ(IntervalOf("59s"), kMinInterval);
  EXPECT_EQ(IntervalOf("90s"), Duration(90s));
  EXPECT_EQ(IntervalOf("0s"), Duration(0));
  EXPECT_LT(IntervalOf("-1h"), Duration(0));
  EXPECT_EQ(IntervalOf("off"), Duration(0));

  Start(Config("1s", false));
  Check(30s, 1);
  ASSERT_TRUE(clock->WaitPending({Now().Add(kMinInterval)}));
  Check(kMinInterval, 2);
}

TEST_F(PollerTest, SettingsChangeDuringTheFirstThirtySecondsChecksAtOnceAndRearms) {
  Start(Config("24h", false));
  ASSERT_TRUE(clock->WaitPending({Now().Add(30s)}));
  ASSERT_TRUE(poller->Apply(Settings("1h", false, "")));
  ASSERT_TRUE(world.Wait([&] { return world.os_checks == 1; }));  // without the clock moving
  ASSERT_TRUE(clock->WaitPending({Now().Add(1h)}));
  EXPECT_EQ(world.Logged("poller reloading settings"),
            0);  // the reload was the first check's trigger

  // Interval 0 while running: periodic checks stop, a cron schedule keeps working.
  ASSERT_TRUE(poller->Apply(Settings("0s", true, "TZ=UTC 30 1 * * *")));
  ASSERT_TRUE(clock->WaitPending({At("2024-01-01T01:30:00Z")}));
  EXPECT_TRUE(world.Wait([&] { return world.CountLogs("poller reloading settings") == 1; }));
  clock->AdvanceTo("2024-01-01T01:30:00Z");
  ASSERT_TRUE(world.Wait([&] { return world.applies == 1; }));
  // Re-armed for tomorrow; the cron timer wakes hourly to compare with the wall clock.
  ASSERT_TRUE(clock->WaitPending({At("2024-01-01T02:30:00Z")}));
  clock->AdvanceTo("2024-01-02T01:29:59Z");
  EXPECT_EQ(world.Read([&] { return world.applies; }), 1);
  clock->AdvanceTo("2024-01-02T01:30:00Z");
  ASSERT_TRUE(world.Wait([&] { return world.applies == 2; }));
  EXPECT_EQ(world.Read([&] { return world.checks; }), 1);
}

TEST_F(PollerTest, WithCronOnlyTheCronTimesApplyAndTheyNeitherRefreshNorCheck) {
  world.Set([&] { world.updates = {Update("a")}; });
  Start(Config("1h", true, "TZ=UTC 0 3 * * *"));
  Check(30s, 1);
  // The ticker, and the cron timer's first hourly wake-up on the way to 03:00.
  ASSERT_TRUE(clock->WaitPending({At("2024-01-01T02:00:30Z"), At("2024-01-01T02:00:30Z")}));
  Check(1h, 2);  // 02:00:30: a periodic check with updates, but a cron schedule is set
  clock->AdvanceTo("2024-01-01T03:00:00Z");
  ASSERT_TRUE(world.Wait([&] { return world.applies == 1; }));
  EXPECT_EQ(world.Read([&] { return std::pair(world.refreshes, world.checks); }), std::pair(2, 2));
  EXPECT_EQ(world.Logged("poller cron fired"), 1);
  // The ticker's 03:00:30 and the re-armed cron timer's hourly wake-up.
  ASSERT_TRUE(clock->WaitPending({At("2024-01-01T03:00:30Z"), At("2024-01-01T04:00:00Z")}));

  // Without periodic checks the cron schedule goes on: the next day at 03:00.
  ASSERT_TRUE(poller->Apply(Settings("0s", true, "TZ=UTC 0 3 * * *")));
  ASSERT_TRUE(clock->WaitPending({At("2024-01-01T04:00:00Z")}));
  clock->AdvanceTo("2024-01-02T02:59:59Z");
  EXPECT_EQ(world.Read([&] { return world.applies; }), 1);
  clock->AdvanceTo("2024-01-02T03:00:00Z");
  ASSERT_TRUE(world.Wait([&] { return world.applies == 2; }));
  EXPECT_EQ(world.Logged("poller cron fired"), 2);

  // Automatic updates off: the cron times pass silently. The reload that follows the cron
  // time is handled after it, so once it is logged the cron time has been dealt with.
  ASSERT_TRUE(poller->Apply(Settings("0s", false, "TZ=UTC 0 3 * * *")));
  ASSERT_TRUE(world.Wait([&] { return world.CountLogs("poller reloading settings") == 2; }));
  clock->AdvanceTo("2024-01-03T03:00:00Z");
  ASSERT_TRUE(poller->Apply(Settings("0s", false, "")));
  ASSERT_TRUE(world.Wait([&] { return world.CountLogs("poller reloading settings") == 3; }));
  EXPECT_EQ(world.Read([&] { return world.applies; }), 2);
  EXPECT_EQ(world.Logged("poller cron fired"), 2);
  EXPECT_EQ(world.Read([&] { return world.checks; }), 2);
}

TEST_F(PollerTest, NotifiesOnlyWhenANewPackageAppears) {
  PollerConfig cfg = Config("1h", false);
  cfg.Notifier = notifier;
  Start(cfg);
  struct Step {
    std::vector<api::UpdateInfo> updates;
    bool busy;
    std::vector<std::pair<size_t, NotificationID>> notified;  // all notifications so far
    std::vector<NotificationID> closed;
  } steps[] = {
      {{Update("a"), Update("b")}, false, {{2, 0}}, {}},
      {{Update("b"), Update("a")}, false, {{2, 0}}, {}},  // same set, other order
      {{Update("a"), Update("b"), Update("c")},
       false,
       {{2, 0}, {3, 100}},
       {}},                                                              // c is new: replace
      {{Update("a"), Update("c")}, false, {{2, 0}, {3, 100}}, {}},       // b went away
      {{Update("a", "3"), Update("c")}, false, {{2, 0}, {3, 100}}, {}},  // only a version changed
      {{Update("a"), Update("d")}, true, {{2, 0}, {3, 100}}, {}},  // update running: held back
      {{Update("a"), Update("d")}, false, {{2, 0}, {3, 100}, {2, 101}}, {}},
      {{}, false, {{2, 0}, {3, 100}, {2, 101}}, {102}},  // nothing left: closed
      {{Update("e")}, false, {{2, 0}, {3, 100}, {2, 101}, {1, 0}}, {102}},
  };
  int n = 0;
  for (const auto& step : steps) {
    world.Set([&] {
      world.updates = step.updates;
      world.busy = step.busy;
    });
    ++n;
    Check(n == 1 ? Duration(30s) : Duration(1h), n);
    EXPECT_EQ(world.Read([&] { return world.notified; }), step.notified) << "step " << n;
    EXPECT_EQ(world.Read([&] { return world.closed; }), step.closed) << "step " << n;
  }
}

// The system daemon's answer to "is an update running there": true holds the user's
// notification back; false or a failed query lets it through.
TEST_F(PollerTest, AnUpdateInTheSystemDaemonHoldsTheNotificationBack) {
  struct RemoteBusy final : RemoteBusyChecker {
    explicit RemoteBusy(World& w) : w(w) {}
    platform::Result<bool> UpdateInProgress(const Context&) override {
      platform::Result<bool> out = false;
      w.Note([&] { out = answer; });
      return out;
    }
    World& w;
    platform::Result<bool> answer = false;  // under w.mu
  };
  auto remote_busy = std::make_shared<RemoteBusy>(world);
  PollerConfig cfg = Config("1h", false);
  cfg.Scope = "user";
  cfg.RemoteBusy = remote_busy;
  cfg.Notifier = notifier;
  Start(cfg);
  const struct {
    std::vector<api::UpdateInfo> updates;
    platform::Result<bool> busy;
    std::vector<std::pair<size_t, NotificationID>> notified;  // all notifications so far
  } steps[] = {
      {{Update("a")}, true, {}},
      {{Update("a")}, platform::Fail("refused"), {{1, 0}}},
      {{Update("a"), Update("b")}, true, {{1, 0}}},
      {{Update("a"), Update("b")}, false, {{1, 0}, {2, 100}}},
  };
  int n = 0;
  for (const auto& step : steps) {
    world.Set([&] {
      world.updates = step.updates;
      remote_busy->answer = step.busy;
    });
    ++n;
    Check(n == 1 ? Duration(30s) : Duration(1h), n);
    EXPECT_EQ(world.Read([&] { return world.notified; }), step.notified) << "step " << n;
  }
}

// A notification server that refuses, or never answers, costs that one notification: the
// check goes on and the next one tries again.
class PollerNotifyFailureTest : public PollerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PollerNotifyFailureTest, AFailedNotificationIsTriedAgainOnTheNextCheck) {
  const bool hangs = GetParam();
  PollerConfig cfg = Config("1h", false);
  cfg.Notifier = notifier;
  cfg.NotifierLimit = 100ms;
  world.Set([&] {
    world.updates = {Update("a")};
    world.notify_fails = !hangs;
    world.notify_hangs = hangs;
  });
  Start(cfg);
  Check(30s, 1);
  EXPECT_EQ(world.Logged("poller notify failed"), 1);
  world.Set([&] { world.notify_fails = world.notify_hangs = false; });
  Check(1h, 2);
  EXPECT_EQ(world.Read([&] { return world.notified; }),
            (std::vector<std::pair<size_t, NotificationID>>{{1, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Refused, PollerNotifyFailureTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Unanswered, PollerNotifyFailureTest, ::testing::Values(true));

TEST_F(PollerTest, OSImageIsStagedAutomaticallyUnlessAlreadyStaged) {
  PollerConfig cfg = Config("1h", false);
  cfg.OSAuto = true;
  world.Set([&] {
    world.os.UpdateAvailable = true;
    world.os.AvailableVersion = "42";
  });
  Start(cfg);
  Check(30s, 1);
  ASSERT_TRUE(world.Wait([&] { return world.upgrades == 1; }));
  world.Set([&] { world.os.Staged = Staged(); });
  Check(1h, 2);
  clock->Advance(1h);
  ASSERT_TRUE(world.Wait([&] { return world.os_checks == 3; }));
  EXPECT_EQ(world.Read([&] { return world.upgrades; }), 1);
  EXPECT_GE(world.Logged("poller: os update already staged"), 1);
}

// A system daemon that misses its deadline costs one deadline per check: the rest of that
// check leaves it out (no busy query, no OS status), and the next check asks it again.
TEST_F(PollerTest, AHungSystemDaemonLeavesOnlyItsScopeOutOfTheCheck) {
  auto bus = tests::TestBus::Start();
  ASSERT_TRUE(bus) << bus.error().What();
  api::client::FakeDaemon daemon(**bus, api::client::SystemTarget(), api::client::MainMembers());
  auto gate = std::make_shared<testkit::Gate>();
  // Every call of the user poller is held far beyond the poller's deadline.
  daemon.SetAnswer(
      [gate](const api::client::Received&) -> platform::Result<platform::bus::Variant> {
        gate->Pass(4 * testkit::kBound);
        return platform::bus::Variant::Tuple({platform::bus::Variant::String("[]")});
      });
  auto conn = (*bus)->Connect();
  ASSERT_TRUE(conn) << conn.error().What();
  auto remote = std::make_shared<SystemRemote>(api::client::NewSystemClientOn(*conn), 100ms);
  world.Set([&] { world.updates = {Update("a"), Update("b")}; });
  PollerConfig cfg = Config("1h", false);
  cfg.Scope = "user";
  cfg.Remote = remote;
  cfg.RemoteBusy = remote;
  cfg.RemoteOS = os;
  cfg.Notifier = notifier;
  Start(cfg);
  clock->Advance(30s);
  ASSERT_TRUE(world.Wait([&] { return world.CountLogs("its other calls are left out") == 1; }));
  ASSERT_TRUE(world.Wait([&] { return world.notified.size() == 1; }));
  EXPECT_EQ(world.Read([&] { return world.notified; }),
            (std::vector<std::pair<size_t, NotificationID>>{{2, 0}}));
  EXPECT_EQ(world.Logged("poller remote check failed"), 1);
  ASSERT_TRUE(gate->WaitArrivals(1));

  // The system daemon answers again: the next check asks it everything.
  gate->Open();
  ASSERT_TRUE(clock->WaitArmed());
  clock->Advance(1h);
  ASSERT_TRUE(world.Wait([&] { return world.os_checks == 1; }));
  std::vector<std::string> members;
  for (const auto& r : daemon.Calls()) members.push_back(r.member);
  EXPECT_EQ(members,
            (std::vector<std::string>{"CheckUpdates", "CheckUpdates", "ListActiveOperations"}));
  EXPECT_EQ(world.Logged("its other calls are left out"), 1);
}

TEST_F(PollerTest, RemoteOSStatusNotifiesOncePerStateAndClosesWhenUpToDate) {
  PollerConfig cfg = Config("1h", false);
  cfg.RemoteOS = os;
  cfg.Notifier = notifier;
  Start(cfg);
  struct Step {
    bool available;
    bool staged;
    size_t notifications;
    size_t closes;
  } steps[] = {
      {true, false, 1, 0},  {true, false, 1, 0},  {true, true, 2, 0},
      {false, false, 2, 1}, {false, false, 2, 1},
  };
  int n = 0;
  for (const auto& s : steps) {
    world.Set([&] {
      world.os = {};
      world.os.UpdateAvailable = s.available;
      world.os.AvailableVersion = "42";
      if (s.staged) world.os.Staged = Staged();
    });
    ++n;
    Check(n == 1 ? Duration(30s) : Duration(1h), n);
    clock->Advance(0s);
    EXPECT_TRUE(world.Wait([&] {
      return world.os_notified.size() == s.notifications && world.closed.size() == s.closes;
    })) << "step "
        << n;
  }
  const auto second = world.Read([&] { return world.os_notified[1]; });
  EXPECT_EQ(second.first, "staged:42sha256:abc");
  EXPECT_EQ(second.second, 100u);
  EXPECT_EQ(world.Read([&] { return world.closed; }), std::vector<NotificationID>{101});
}

TEST_F(PollerTest, DisabledPollerWaitsForSettingsWithoutChecking) {
  Start(Config("0s", false));
  ASSERT_TRUE(world.Wait([&] { return !world.logs.empty(); }));
  EXPECT_EQ(world.Logged("poller disabled"), 1);
  ASSERT_TRUE(clock->WaitPending({}));
  ASSERT_TRUE(poller->Apply(Settings("1h", false, "")));
  ASSERT_TRUE(clock->WaitPending({Now().Add(1h)}));  // armed, no check at once
  EXPECT_EQ(world.Read([&] { return world.checks; }), 0);
  Check(1h, 1);
}

TEST_F(PollerTest, ACronScheduleThatNeverMatchesArmsNothingAndIsLoggedOncePerText) {
  Start(Config("1h", true, "0 0 30 2 *"));
  Check(30s, 1);
  ASSERT_TRUE(clock->WaitPending({Now().Add(1h)}));  // the ticker alone
  ASSERT_TRUE(world.Wait([&] { return world.CountLogs("never matches") == 1; }));
  Check(1h, 2);
  EXPECT_EQ(world.Logged("never matches"), 1);

  // Settings changes that keep the text re-arm without logging it again; another text that
  // never matches is logged once more.
  int reloads = 0;
  for (const char* cron : {"0 0 30 2 *", "0 0 30 2 *", "0 0 31 4 *", "0 0 31 4 *"}) {
    ASSERT_TRUE(poller->Apply(Settings("2h", true, cron)));
    ++reloads;
    ASSERT_TRUE(
        world.Wait([&] { return world.CountLogs("poller reloading settings") == reloads; }));
  }
  ASSERT_TRUE(clock->WaitPending({Now().Add(2h)}));
  EXPECT_EQ(world.Logged("never matches"), 2);
  EXPECT_EQ(world.Logged("cron=\"0 0 31 4 *\""), 1);
}

// A check that lasts longer than the period leaves a tick due whenever it ends; a settings
// change that waits meanwhile is taken first, not starved by tick after tick.
TEST_F(PollerTest, ASettingsChangeGoesBeforeADueTick) {
  Start(Config("1m", false));
  Check(30s, 1);
  ASSERT_TRUE(clock->WaitPending({Now().Add(1min)}));
  testkit::Gate in_check;
  world.Set([&] {
    world.on_refresh = [&] {
      in_check.Pass();
      clock->Advance(2min);  // the check takes two periods
    };
  });
  clock->Advance(1min);  // the second check starts and waits at the gate
  ASSERT_TRUE(in_check.WaitArrivals(1));
  ASSERT_TRUE(poller->Apply(Settings("24h", false, "")));
  in_check.Open();
  ASSERT_TRUE(world.Wait([&] { return world.CountLogs("poller reloading settings") == 1; }));
  ASSERT_TRUE(clock->WaitPending({Now().Add(24h)}));
  EXPECT_EQ(world.Read([&] { return world.refreshes; }), 2);
}

TEST_F(PollerTest, InvalidCronIsRefusedAndTheScheduleStays) {
  Start(Config("1h", false, "TZ=UTC 45 1 * * *"));
  auto st = poller->Apply(Settings("5m", true, "@daily"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "parse cron \"@daily\": descriptors such as \"@daily\" are not accepted");
  Check(30s, 1);
  ASSERT_TRUE(clock->WaitPending({Now().Add(1h), At("2024-01-01T01:45:00Z")}));
  EXPECT_EQ(world.Logged("poller reloading settings"), 0);
}

TEST_F(PollerTest, ShutdownEndsTheLoopAndDropsItsTimers) {
  Start(Config("1h", false));
  Check(30s, 1);
  ASSERT_TRUE(clock->WaitPending({Now().Add(1h)}));
  cancel_();
  thread.join();
  EXPECT_TRUE(clock->WaitPending({}));
}

TEST(PollerNewTest, RefusesAnInvalidCronText) {
  PollerConfig cfg;
  cfg.Cron = "61 * * * *";
  auto p = New(cfg);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().What().starts_with("parse cron \"61 * * * *\": minute field"))
      << p.error().What();
}

TEST(PollerSignatureTest, OrderFreeAndVersionSensitive) {
  const std::vector<api::UpdateInfo> ab = {Update("a"), Update("b")},
                                     ba = {Update("b"), Update("a")};
  EXPECT_EQ(Poller::updatesSignature(ab), Poller::updatesSignature(ba));
  EXPECT_EQ(Poller::updatesSignature(ab).size(), 64u);
  EXPECT_NE(Poller::updatesSignature(ab),
            Poller::updatesSignature({Update("a"), Update("b", "3")}));
  EXPECT_EQ(Poller::updatesSignature({}), "");
  // SHA-256 of "flatpak|user|a|2\0".
  EXPECT_EQ(Poller::updatesSignature({Update("a")}),
            "3bc5a981f6c16308dea7a88224ff408a0923d01aa9cab4a2019046019d113569");
  EXPECT_EQ(Poller::updateKeys(ab), (std::set<std::string>{"flatpak|user|a", "flatpak|user|b"}));
  api::OSStatus os;
  EXPECT_EQ(Poller::osSignature(os), "");
  os.UpdateAvailable = true;
  os.AvailableVersion = "43";
  EXPECT_EQ(Poller::osSignature(os), "available:43");
  os.Staged = Staged();
  EXPECT_EQ(Poller::osSignature(os), "staged:42sha256:abc");
}

TEST(ValidateScheduleTest, RefusesWhatThePollerCouldNotTake) {
  struct Case {
    const char* interval;
    const char* cron;
    const char* error;  // empty: valid
  } cases[] = {
      {"24h", "", ""},
      {"0s", "", ""},
      {"-1h", "0 3 * * *", ""},
      {"off", "", ""},
      {"1m", "", ""},
      {"1h30m", "TZ=Europe/Berlin */15 * * * mon-fri", ""},
      {"", "", "poller interval must not be empty"},
      {"59s", "", "poller interval must be at least 1m"},
      {"1ns", "", "poller interval must be at least 1m"},
      {"daily", "", "parse poller interval \"daily\": time: invalid duration \"daily\""},
      {"24", "", "parse poller interval \"24\""},
      {"24h", "@daily", "parse cron \"@daily\""},
      {"24h", "61 * * * *", "parse cron \"61 * * * *\": minute field"},
      {"24h", "TZ=Mars/Olympus 0 3 * * *",
       "parse cron \"TZ=Mars/Olympus 0 3 * * *\": unknown time zone"},
  };
  for (const auto& c : cases) {
    api::DaemonSettings s = api::DefaultDaemonSettings();
    s.Poller.Interval = c.interval;
    s.Updates.Cron = c.cron;
    auto st = ValidateSchedule(api::DefaultDaemonSettings(), s);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(st) << c.interval << " / " << c.cron << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st) << c.interval << " / " << c.cron;
      EXPECT_TRUE(st.error().What().starts_with(c.error)) << st.error().What();
      // The same value already live is not the change's doing: it passes.
      EXPECT_TRUE(ValidateSchedule(s, s)) << c.interval << " / " << c.cron;
    }
  }
  // A long text is repeated cut short, on a whole UTF-8 character.
  api::DaemonSettings long_cron = api::DefaultDaemonSettings();
  long_cron.Updates.Cron = std::string(4999, '*') + "\xc3\xa9";
  auto st = ValidateSchedule(api::DefaultDaemonSettings(), long_cron);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("parse cron \"*")) << st.error().What().substr(0, 80);
  EXPECT_LT(st.error().What().size(), 1000u);
  EXPECT_TRUE(platform::ValidUTF8(st.error().What()));
}

TEST(CronGuardTest, ACronThatDoesNotParseStopsTheScheduleAndIsLoggedOncePerText) {
  platform::CapturingLogger log;
  CronGuard guard(log.logger());
  for (const char* cron : {"", "0 3 * * *"}) {
    const api::DaemonSettings s = Settings("24h", true, cron);
    const api::DaemonSettings usable = guard.Usable(s);
    EXPECT_EQ(std::tuple(usable.Poller.Interval, usable.Updates.Auto, usable.Updates.Cron),
              std::tuple(s.Poller.Interval, s.Updates.Auto, s.Updates.Cron))
        << cron;
  }
  for (int i = 0; i < 2; ++i) {
    const api::DaemonSettings usable = guard.Usable(Settings("24h", true, "@daily"));
    EXPECT_EQ(std::tuple(usable.Poller.Interval, usable.Updates.Auto, usable.Updates.Cron),
              std::tuple(std::string("0"), false, std::string()));
  }
  auto count = [&](std::string_view fragment) {
    const auto lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(fragment) != std::string::npos;
    });
  };
  EXPECT_FALSE(
      log.Find({"level=WARN", "poller config invalid; running without poller", "@daily"}).empty());
  EXPECT_EQ(count("poller config invalid"), 1);
  (void)guard.Usable(Settings("24h", true, "61 * * * *"));
  (void)guard.Usable(Settings("24h", true, "0 3 * * *"));
  (void)guard.Usable(Settings("24h", true, "@daily"));  // back after a valid text: logged again
  EXPECT_EQ(count("poller config invalid"), 3);
  // A text of any length is repeated cut short.
  (void)guard.Usable(Settings("24h", true, std::string(5000, '*')));
  const auto lines = log.Lines();
  EXPECT_LT(lines.back().size(), 1000u) << lines.back().size();
}

// A stored cron with a typo ("sunday" for "sun") and automatic updates on: no check, refresh
// or update runs, also when a change leaves the cron as it is; a valid cron starts the
// schedule without a restart.
TEST_F(PollerTest, AStoredInvalidCronRunsNothingUntilAValidOneIsSet) {
  platform::CapturingLogger log;
  CronGuard guard(log.logger());
  world.Set([&] { world.updates = {Update("a")}; });
  const api::DaemonSettings stored = guard.Usable(Settings("1h", true, "0 3 * * sunday"));
  Start(Config(stored.Poller.Interval, stored.Updates.Auto, stored.Updates.Cron));
  ASSERT_TRUE(clock->WaitPending({}));
  clock->AdvanceTo("2024-01-08T04:00:00Z");  // a whole week, a Sunday 03:00 included
  ASSERT_TRUE(poller->Apply(guard.Usable(Settings("2h", true, "0 3 * * sunday"))));
  ASSERT_TRUE(world.Wait([&] { return world.CountLogs("poller reloading settings") == 1; }));
  ASSERT_TRUE(clock->WaitPending({}));
  clock->AdvanceTo("2024-01-15T04:00:00Z");
  EXPECT_EQ(world.Read([&] { return std::tuple(world.refreshes, world.checks, world.applies); }),
            std::tuple(0, 0, 0));
  const auto warnings = log.Lines();
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& l) {
                            return l.find("poller config invalid; running without poller") !=
                                   std::string::npos;
                          }),
            1);

  ASSERT_TRUE(poller->Apply(guard.Usable(Settings("1h", true, "TZ=UTC 0 3 * * sun"))));
  ASSERT_TRUE(world.Wait([&] { return world.CountLogs("poller reloading settings") == 2; }));
  // The ticker, and the cron timer's first hourly wake-up on the way to Sunday 03:00.
  ASSERT_TRUE(clock->WaitPending({At("2024-01-15T05:00:00Z"), At("2024-01-15T05:00:00Z")}));
  Check(1h, 1);
  EXPECT_EQ(world.Read([&] { return std::pair(world.checks, world.applies); }), std::pair(1, 0));
}

}  // namespace
}  // namespace vendaro::poller
