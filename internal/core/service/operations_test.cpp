/*
 * Tests the operation table through a small fixture. The fixture builds the table with a manual
 * timer in place of the timer thread and with a recording emitter, so a test can watch the signals
 * sent and fire the expiries by hand. Bodies either return at once or block on gates. That lets
 * each test keep some operations running while it checks what stays pending, how running places
 * are shared between callers, what Stop reaches, what the hook sees and when finished records
 * leave the table.
 */
#include "internal/core/service/operations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "internal/platform/strings.hpp"
#include "internal/testkit/testkit.hpp"

namespace vendaro::service {
namespace {

using platform::Context;
using platform::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testkit::Signal;

// Each test builds its own Table, so no records, signals or scheduled expiries carry over from one
// test to the next.
struct Table {
  std::shared_ptr<testkit::RecordingEmitter> emitter =
      std::make_shared<testkit::RecordingEmitter>();
  // Holds the scheduled expiries instead of running them. WaitScheduled counts them and FireAll
  // runs them, so a test can tell when a completion has reached its expiry step.
  testkit::ManualTimer timer;
  platform::CapturingLogger log;
  std::shared_ptr<Operations> ops;

  // with_emitter false hands the table a null emitter, so nothing is sent. A low max_running lets
  // a test fill the cap with only a few blocked bodies.
  explicit Table(bool with_emitter = true, std::size_t max_running = kMaxRunningOperations) {
    OperationsOptions options;
    options.schedule = timer.Scheduler();
    options.max_running = max_running;
    ops = NewOperations(with_emitter ? emitter : nullptr, log.logger(), options);
  }

  // Begins with no caller and runs on a background context, so the operation is the daemon's own
  // and counts against no caller's share.
  std::string Start(Operations::Body body, const std::string& type = "install") {
    auto id = ops->Begin(type, "pkg", "flatpak", "system");
    ops->Run(testkit::Background(), id, std::move(body));
    return id;
  }
};

TEST(OperationsTest, BeginRecordsAPendingOperation) {
  Table t;
  auto id = t.ops->Begin("install", "org.example.Tool", "flatpak", "user");
  // The id Begin returns is expected to be 36 characters long.
  EXPECT_EQ(id.size(), 36u);
  auto active = t.ops->ListActive();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ID, id);
  EXPECT_EQ(active[0].Type, "install");
  EXPECT_EQ(active[0].PackageID, "org.example.Tool");
  EXPECT_EQ(active[0].Backend, "flatpak");
  EXPECT_EQ(active[0].Scope, "user");
  EXPECT_EQ(active[0].State, "pending");
  EXPECT_EQ(active[0].Progress, 0);
  EXPECT_EQ(active[0].Status, "");
  EXPECT_TRUE(t.ops->InFlight());
  EXPECT_THAT(t.emitter->Signals(), IsEmpty());
  // A second Begin, even with an empty package and backend, yields a fresh id distinct from the
  // first.
  EXPECT_NE(t.ops->Begin("install", "", "", "system"), id);
}

// One row of the table-driven completion test: the body's result, and the state, error text and
// signal kinds it must lead to.
struct Outcome {
  const char* name;
  std::function<Status()> body;
  std::string state;
  std::string error;
  std::vector<Signal::Kind> signals;
};

TEST(OperationsTest, CompletionFollowsTheBodysOutcome) {
  // A licence error wrapped twice. The expected text keeps both prefixes, yet a license-required
  // signal with the backend and packages must still be sent, so the completion must find the
  // licence error beneath the wraps.
  const auto licence = [] {
    auto err = api::ToError({"nix", {"a", "b"}});
    return platform::Wrap("install", platform::Wrap("nix", err));
  };
  // A tool's error that names a batch's command line: cut where it is kept and sent.
  const std::string command_line(1 << 20, 'x');
  // 1 << 20 is 1,048,576 characters. The expected error is this text cut at kMaxErrorText, the
  // same cut the record and the completion signal get.
  const std::string cut = platform::Cut(command_line, Operations::kMaxErrorText);
  const std::vector<Outcome> cases = {
      {"success", [] { return Status(); }, "completed", "", {Signal::Kind::kCompleted}},
      {"error",
       [] { return Status(platform::Fail("boom")); },
       "failed",
       "boom",
       {Signal::Kind::kCompleted}},
      {"licence wrapped twice",
       [&] { return Status(platform::Fail(licence())); },
       "failed",
       "install: nix: nix: license acceptance required for: a, b",
       {Signal::Kind::kLicenseRequired, Signal::Kind::kCompleted}},
      {"long error",
       [&] { return Status(platform::Fail(command_line)); },
       "failed",
       cut,
       {Signal::Kind::kCompleted}},
      {"exception",
       []() -> Status { throw std::runtime_error("bad state"); },
       "failed",
       "unexpected exception: bad state",
       {Signal::Kind::kCompleted}},
  };
  // A fresh Table per case keeps one case's signals and records out of the next one's checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    auto id = t.Start([&](const Context&) { return c.body(); });
    auto done = t.emitter->WaitCompleted(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->success, c.error.empty());
    EXPECT_EQ(done->error, c.error);
    std::vector<Signal::Kind> kinds;
    for (const auto& s : t.emitter->SignalsFor(id)) kinds.push_back(s.kind);
    // Where a license-required signal is sent, it comes before the completion signal for the same
    // id.
    EXPECT_EQ(kinds, c.signals);
    if (kinds.front() == Signal::Kind::kLicenseRequired) {
      auto lic = t.emitter->SignalsFor(id).front();
      EXPECT_EQ(lic.backend, "nix");
      EXPECT_THAT(lic.packages, ElementsAre("a", "b"));
    }
    // The expiry is scheduled only after the completion has settled, so waiting for it means the
    // record is read in its final state.
    ASSERT_TRUE(t.timer.WaitScheduled(1));
    auto op = t.ops->Get(id);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->State, c.state);
    EXPECT_EQ(op->Error, c.error);
    // Progress is set to 1 only on success; a failed record keeps the 0 it began with.
    EXPECT_EQ(op->Progress, c.error.empty() ? 1.0 : 0.0);
    EXPECT_THAT(t.ops->ListActive(), IsEmpty());
    EXPECT_FALSE(t.ops->InFlight());
    if (!c.error.empty()) {
      const auto line = t.log.Find({"operation failed"});
      EXPECT_FALSE(line.empty());
      // The log line carries the cut error text, so its length stays within kMaxErrorText plus
      // room for the rest of the line.
      EXPECT_LT(line.size(), Operations::kMaxErrorText + 256);
    }
  }
}

TEST(OperationsTest, OperationsBeyondTheCapWaitPendingAndStartInOrder) {
  // A cap of 2 running places, with five bodies split over two gates.
  Table t(true, 2);
  auto first = std::make_shared<testkit::Gate>();
  auto second = std::make_shared<testkit::Gate>();
  std::mutex mu;
  std::vector<std::string> entered;
  // Each body records its name and then blocks at its gate until the test opens it.
  const auto hold = [&](const std::string& name, std::shared_ptr<testkit::Gate> gate) {
    return t.Start([&, name, gate](const Context&) {
      {
        std::lock_guard lock(mu);
        entered.push_back(name);
      }
      gate->Pass();
      return Status();
    });
  };
  std::vector<std::string> ids = {hold("a", first), hold("b", first), hold("c", second),
                                  hold("d", second), hold("e", second)};
  // Two arrivals at the first gate mean a and b hold both places, so c, d and e must still be
  // pending.
  ASSERT_TRUE(first->WaitArrivals(2));
  for (std::size_t i = 2; i < ids.size(); ++i) EXPECT_EQ(t.ops->Get(ids[i])->State, "pending");
  first->Open();
  // The two freed places go to the next two in line; the last keeps waiting.
  ASSERT_TRUE(second->WaitArrivals(2));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(entered.size(), 4u);
    // a and b may enter in either order, and so may c and d, so only the two groups are checked in
    // order.
    EXPECT_THAT(std::vector(entered.begin(), entered.begin() + 2), UnorderedElementsAre("a", "b"));
    EXPECT_THAT(std::vector(entered.begin() + 2, entered.end()), UnorderedElementsAre("c", "d"));
  }
  EXPECT_EQ(t.ops->Get(ids[4])->State, "pending");
  second->Open();
  for (const auto& id : ids) ASSERT_TRUE(t.emitter->WaitCompleted(id));
  std::lock_guard lock(mu);
  EXPECT_EQ(entered.size(), 5u);
}

// One caller's operations stall (its server never answers) while it queues many more: it
// holds no more running places than stay free, so another caller's operation starts at once,
// and the stalled caller's queue moves on as its places come back.
TEST(OperationsTest, ACallerWhoseOperationsStallLeavesPlacesForOthers) {
  // A cap of 4: the flooding caller may hold 2 of the places, and the rest stay free for others.
  Table t(true, 4);
  auto stalled = std::make_shared<testkit::Gate>();
  auto other = std::make_shared<testkit::Gate>();
  const auto start = [&](const std::string& caller, std::shared_ptr<testkit::Gate> gate) {
    auto id = t.ops->Begin("install", "pkg", "flatpak", "system");
    t.ops->Run(platform::WithCaller(testkit::Background(), caller), id, [gate](const Context&) {
      gate->Pass();
      return Status();
    });
    return id;
  };
  std::vector<std::string> flood;
  // Twenty operations from one caller, all blocking at the same gate.
  for (int i = 0; i < 20; ++i) flood.push_back(start("uid 65534", stalled));
  ASSERT_TRUE(stalled->WaitArrivals(2));
  auto mine = start("uid 1000", other);
  ASSERT_TRUE(other->WaitArrivals(1));
  EXPECT_EQ(stalled->Arrivals(), 2u);  // half of the four: the rest stays free for others
  other->Open();
  ASSERT_TRUE(t.emitter->WaitCompleted(mine));
  stalled->Open();
  // Once the gate opens, the stalled caller's queue drains as its places come back, until all 20
  // bodies have arrived.
  for (const auto& id : flood) ASSERT_TRUE(t.emitter->WaitCompleted(id));
  EXPECT_EQ(stalled->Arrivals(), 20u);
}

TEST(OperationsTest, StopEndsTheContextOfRunningAndQueuedOperations) {
  Table t(true, 1);
  // With a cap of 1 this body holds the only place. It sleeps up to the bound and returns the
  // context's error if the sleep ends early.
  auto running = t.Start([](const Context& ctx) -> Status {
    if (ctx.Sleep(testkit::Bound(testkit::kBound))) return Status();
    return platform::Fail(*ctx.Err());
  });
  // This body waits queued behind the first and only checks, on starting, whether its context has
  // already ended.
  auto queued = t.Start([](const Context& ctx) -> Status {
    if (ctx.Done()) return platform::Fail(*ctx.Err());
    return Status();
  });
  t.ops->Stop();
  for (const auto& id : {running, queued}) {
    auto done = t.emitter->WaitCompleted(id);
    ASSERT_TRUE(done);
    // Both end with the cancel error, so Stop reached the queued operation as well, before its
    // body began.
    EXPECT_EQ(done->error, "context canceled");
  }
}

TEST(OperationsTest, FinishedRecordsExpireAfterThirtySeconds) {
  Table t;
  auto id = t.Start([](const Context&) { return Status(); });
  ASSERT_TRUE(t.timer.WaitScheduled(1));
  // The fixture changes only the scheduler and the cap, so the default expiry of 30 seconds is the
  // delay scheduled.
  EXPECT_THAT(t.timer.Delays(), ElementsAre(std::chrono::seconds(30)));
  EXPECT_TRUE(t.ops->Get(id));
  // Firing the timer runs the scheduled expiry, which removes the record.
  t.timer.FireAll();
  EXPECT_FALSE(t.ops->Get(id));
}

TEST(OperationsTest, ProgressMovesToRunningButNeverReopensAFinishedRecord) {
  Table t;
  auto id = t.ops->Begin("update", "", "", "system");
  // A progress report on a pending record moves it to running.
  t.ops->Progress(id, 0.25, "flatpak: complete");
  auto op = t.ops->Get(id);
  EXPECT_EQ(op->State, "running");
  EXPECT_EQ(op->Progress, 0.25);
  EXPECT_EQ(op->Status, "flatpak: complete");
  EXPECT_TRUE(t.ops->HasActive("update"));

  t.ops->Complete(id, platform::Fail("boom"));
  // A progress report after Complete leaves the finished record as it was, though a progress
  // signal is still sent, as the third signal below shows.
  t.ops->Progress(id, 0.5, "late");
  op = t.ops->Get(id);
  EXPECT_EQ(op->State, "failed");
  EXPECT_EQ(op->Progress, 0.25);
  EXPECT_EQ(op->Status, "flatpak: complete");
  EXPECT_FALSE(t.ops->HasActive("update"));

  auto signals = t.emitter->SignalsFor(id);
  // Three signals: the first progress, the completion and the late progress.
  ASSERT_EQ(signals.size(), 3u);
  EXPECT_EQ(signals[0].progress, 0.25);
  EXPECT_EQ(signals[0].status, "flatpak: complete");
  EXPECT_EQ(signals[2].kind, Signal::Kind::kProgress);
}

TEST(OperationsTest, CompletingAnUnknownIdStillReportsAndRunsTheHook) {
  Table t;
  std::atomic<int> hooks = 0;
  t.ops->SetAfterOperation([&] { ++hooks; });
  // Complete on ids that were never begun still sends one completion signal and runs the hook once
  // for each, and records nothing.
  t.ops->Complete("nope", platform::Fail("boom"));
  t.ops->Complete("gone", Status());
  auto signals = t.emitter->Signals();
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_FALSE(signals[0].success);
  EXPECT_EQ(signals[0].error, "boom");
  EXPECT_TRUE(signals[1].success);
  EXPECT_EQ(hooks, 2);
  EXPECT_FALSE(t.ops->Get("nope"));
}

TEST(OperationsTest, HookRunsWithoutEmitterOutsideTheLockAndMayThrow) {
  // No emitter: completions send nothing, yet the hook still runs.
  Table t(/*with_emitter=*/false);
  std::atomic<int> seen_active = -1;
  t.ops->SetAfterOperation([&] {
    seen_active = static_cast<int>(t.ops->ListActive().size());  // would deadlock under the lock
    throw std::runtime_error("hook broke");
  });
  auto id = t.Start([](const Context&) { return Status(); });
  ASSERT_TRUE(t.timer.WaitScheduled(1));  // the expiry is armed even though the hook threw
  EXPECT_EQ(seen_active, 0);
  EXPECT_THAT(t.emitter->Signals(), IsEmpty());
  EXPECT_EQ(t.ops->Get(id)->State, "completed");
}

// A hook that waits (a publish under way) holds up no operation: the place of the operation
// whose completion runs it is free again, and the completions that arrive meanwhile, however
// many, cost one more run after it rather than one run each.
TEST(OperationsTest, AWaitingHookHoldsUpNoOperationAndBurstsShareOneMoreRun) {
  // A cap of 1, and a hook that blocks for up to three bounds. The later operations can only run
  // if the hook does not keep the single place taken.
  Table t(true, 1);
  testkit::Gate hook;
  t.ops->SetAfterOperation([&] { hook.Pass(3 * testkit::kBound); });
  const auto fail_at_once = [&](const std::string& caller) {
    auto id = t.ops->Begin("install", "pkg", "flatpak", "system");
    t.ops->Run(platform::WithCaller(testkit::Background(), caller), id,
               [](const Context&) { return Status(platform::Fail("no such package")); });
    return id;
  };
  // The first completion starts the hook, which then blocks at its gate.
  auto first = fail_at_once("uid 65534");
  ASSERT_TRUE(hook.WaitArrivals(1));
  std::vector<std::string> later = {fail_at_once("uid 1000"), fail_at_once("uid 65534"),
                                    fail_at_once("uid 1000")};
  // The three later operations finish while the hook is still blocked in its first run.
  for (const auto& id : later) ASSERT_TRUE(t.emitter->WaitCompleted(id));
  EXPECT_EQ(hook.Arrivals(), 1u);
  hook.Open();
  // One expiry per operation, four in all. By then the hook has run just twice: its first run and
  // one more for the whole burst.
  ASSERT_TRUE(t.timer.WaitScheduled(1 + later.size()));
  EXPECT_EQ(hook.Arrivals(), 2u);
}

TEST(OperationsTest, HasActiveSeesOnlyPendingOrRunningOfThatType) {
  Table t;
  testkit::Gate gate;
  auto id = t.Start(
      [&](const Context&) {
        gate.Pass();
        return Status();
      },
      "update");
  // The body is blocked at the gate, so the operation is running.
  ASSERT_TRUE(gate.WaitArrivals(1));
  EXPECT_TRUE(t.ops->HasActive("update"));
  EXPECT_FALSE(t.ops->HasActive("install"));
  gate.Open();
  ASSERT_TRUE(t.emitter->WaitCompleted(id));
  // Once the expiry is scheduled the record is finished: it is still readable but no longer counts
  // as active.
  ASSERT_TRUE(t.timer.WaitScheduled(1));
  EXPECT_FALSE(t.ops->HasActive("update"));
  EXPECT_TRUE(t.ops->Get(id));
}

// One caller (a script with a grant) begins operations without end: those that stall are
// refused beyond its bound, while another caller and the daemon itself still begin theirs;
// and of those that fail at once only the newest stay kept until their expiry.
TEST(OperationsTest, OneCallerHoldsABoundedPartOfTheTable) {
  Table t;
  const auto flood = platform::WithCaller(testkit::Background(), "uid 65534");
  std::vector<std::string> stalled;
  // Fills this caller's bound with operations that are begun but never run, so they stay pending.
  for (std::size_t i = 0; i < kMaxOperationsPerCaller; ++i) {
    auto id = t.ops->Begin(flood, "install", "pkg", "flatpak", "system");
    ASSERT_TRUE(id) << i;
    stalled.push_back(*id);
  }
  // The next Begin from the same caller is refused, and nothing is recorded for it.
  auto refused = t.ops->Begin(flood, "install", "pkg", "flatpak", "system");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), ErrTooManyOperations().What());
  EXPECT_EQ(t.ops->ListActive().size(), kMaxOperationsPerCaller);
  // Neither another caller nor the daemon itself (no caller) is held back by the flooded caller.
  EXPECT_TRUE(t.ops->Begin(platform::WithCaller(testkit::Background(), "uid 1000"), "install",
                           "pkg", "flatpak", "system"));
  EXPECT_TRUE(t.ops->Begin(testkit::Background(), "update", "", "", "system"));

  // A place comes back when one of the caller's operations ends.
  t.ops->Complete(stalled[0], platform::Fail("boom"));
  // Completing one operation lowers the caller's unfinished count, so a new Begin succeeds.
  EXPECT_TRUE(t.ops->Begin(flood, "install", "pkg", "flatpak", "system"));
  // After this the caller has finished records besides the one begun just above, so the bound on
  // kept finished records starts to apply.
  for (std::size_t i = 1; i < stalled.size(); ++i) t.ops->Complete(stalled[i], Status());

  // Operations that fail at once: the oldest of the caller's finished records give way.
  std::vector<std::string> failed;
  // 3 × 128 = 384 operations that fail at once. The oldest of the caller's finished records give
  // way, so the stalled and failed records kept number at most 128.
  for (std::size_t i = 0; i < 3 * kMaxOperationsPerCaller; ++i) {
    auto id = t.ops->Begin(flood, "install", "pkg", "flatpak", "system");
    ASSERT_TRUE(id) << i;
    t.ops->Complete(*id, platform::Fail("no such package"));
    failed.push_back(*id);
  }
  std::size_t kept = 0;
  for (const auto& id : stalled) kept += t.ops->Get(id) ? 1 : 0;
  for (const auto& id : failed) kept += t.ops->Get(id) ? 1 : 0;
  EXPECT_LE(kept, kMaxOperationsPerCaller);
  // The newest failed record stays readable until its expiry fires.
  EXPECT_TRUE(t.ops->Get(failed.back()));
  t.timer.FireAll();
  EXPECT_FALSE(t.ops->Get(failed.back()));
}

}  // namespace
}  // namespace vendaro::service
