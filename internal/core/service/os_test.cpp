/*
 * Tests the OS service, which runs over a fake OS manager and an operations table whose record
 * expiry is driven by a manual timer. Each test builds a fresh OSFixture, so manager calls,
 * emitted signals and operation records start empty. The tests check how channel names become
 * image references, that manager errors pass through unchanged, that only one mutating OS request
 * runs at a time while reads go on beside it, and that completion is reported through the
 * recording emitter. A test that needs a call to stay in flight holds the fake manager inside that
 * call with a gate until the test opens it.
 */
#include "internal/core/service/os.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/testkit/testkit.hpp"

namespace vendaro::service {
namespace {

using platform::Context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Members are built in declaration order, so the emitter, timer and fake manager exist before the
// constructor wires the operations table and the service to them.
struct OSFixture {
  std::shared_ptr<testkit::RecordingEmitter> emitter =
      std::make_shared<testkit::RecordingEmitter>();
  testkit::ManualTimer timer;  // records never expire unless a test fires them
  std::shared_ptr<testkit::FakeOSManager> mgr = std::make_shared<testkit::FakeOSManager>();
  std::shared_ptr<Operations> ops;
  std::shared_ptr<OSService> os;

  OSFixture() {
    OperationsOptions options;
    // Scheduling expiry through the manual timer keeps finished records readable through Get until
    // a test fires the timer, so assertions can read an operation's type after it completes.
    options.schedule = timer.Scheduler();
    ops = NewOperations(emitter, nullptr, options);
    os = NewOSService(mgr, ops);
  }
};

// Worked cases: "org/image:stable" with "beta" has its tag replaced, giving "org/image:beta". A
// digest after "@" is dropped rather than kept. In "registry:5000/image" the port's colon is not
// taken for a tag, so ":canary" is appended. The channel "Stable" is rejected because channel
// names are case-sensitive.
TEST(OSServiceTest, SwitchChannelBuildsTheImageReference) {
  struct Case {
    const char* name;
    std::string booted;  // empty: no booted deployment
    std::string channel;
    std::string error;  // empty: an "os-switch" operation runs
    std::string image;
  };
  const std::vector<Case> cases = {
      {"tag replaced", "org/image:stable", "beta", "", "org/image:beta"},
      {"digest dropped", "org/image@sha256:0123abcd", "beta", "", "org/image:beta"},
      {"registry port kept", "registry:5000/image", "canary", "", "registry:5000/image:canary"},
      {"channel is case-sensitive", "org/image:stable", "Stable",
       "unknown release channel \"Stable\"", ""},
      {"no booted deployment", "", "stable", "os manager unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps Switch call counts and in-flight state from carrying over
    // between cases.
    OSFixture f;
    // With nothing booted, the case expects the request to fail with "os manager unavailable".
    if (!c.booted.empty()) f.mgr->SetBooted(c.booted);
    auto id = f.os->SwitchChannel(testkit::Background(), c.channel);
    if (!c.error.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().What(), c.error);
      // A refused request leaves no operation in flight and never reaches the manager, so the
      // channel is checked before any operation begins.
      EXPECT_FALSE(f.ops->InFlight());
      EXPECT_EQ(f.mgr->CountOf("Switch"), 0u);
      continue;
    }
    ASSERT_TRUE(id) << id.error().What();
    // Waiting for completion makes sure the manager's Switch call has been recorded before the
    // test reads it.
    ASSERT_TRUE(f.emitter->WaitCompleted(*id));
    auto op = f.ops->Get(*id);
    EXPECT_EQ(op->Type, "os-switch");
    EXPECT_EQ(op->PackageID, "");
    EXPECT_EQ(op->Backend, "");
    EXPECT_EQ(op->Scope, "system");
    auto calls = f.mgr->CallsOf("Switch");
    ASSERT_EQ(calls.size(), 1u);
    // The manager gets the operation id first and the built image reference second.
    EXPECT_THAT(calls[0].args, ElementsAre(*id, c.image));
  }
}

// The identical error object comes back from both Status and SwitchChannel, so a Status failure
// reaches SwitchChannel's caller unwrapped.
TEST(OSServiceTest, StatusErrorsPassUnchanged) {
  OSFixture f;
  platform::Error boom("bootc status: exit status 1");
  f.mgr->FailOn("Status", boom);
  auto status = f.os->Status(testkit::Background());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().SameAs(boom));
  auto sw = f.os->SwitchChannel(testkit::Background(), "beta");
  ASSERT_FALSE(sw);
  EXPECT_TRUE(sw.error().SameAs(boom));
}

// With a null manager, every request (reads and writes alike) fails with ErrOSManagerUnavailable,
// even with an operations table that has no emitter.
TEST(OSServiceTest, WithoutAManagerEveryRequestIsUnavailable) {
  auto os = NewOSService(nullptr, NewOperations(nullptr, nullptr));
  const auto& ctx = testkit::Background();
  EXPECT_TRUE(platform::Is(os->Status(ctx).error(), api::ErrOSManagerUnavailable()));
  EXPECT_TRUE(platform::Is(os->CheckUpgrade(ctx).error(), api::ErrOSManagerUnavailable()));
  EXPECT_TRUE(platform::Is(os->Upgrade(ctx).error(), api::ErrOSManagerUnavailable()));
  EXPECT_TRUE(platform::Is(os->Rollback(ctx).error(), api::ErrOSManagerUnavailable()));
  EXPECT_TRUE(platform::Is(os->SwitchChannel(ctx, "beta").error(), api::ErrOSManagerUnavailable()));
}

TEST(OSServiceTest, OperationsExcludeEachOtherUntilCompletion) {
  OSFixture f;
  f.mgr->SetBooted("org/image:stable");
  testkit::Gate gate;
  f.mgr->OnCall("Rollback", [&](const testkit::Call&) { gate.Pass(); });

  // A package operation in another table never blocks an OS operation.
  auto packages = NewOperations(nullptr, nullptr);
  // This begins an operation in a separate table, and the rollback below still starts, so
  // exclusion holds only within the OS service's own table.
  packages->Begin("install", "tool", "flatpak", "system");

  auto rollback = f.os->Rollback(testkit::Background());
  ASSERT_TRUE(rollback);
  // Once the gate has seen an arrival, the rollback is inside the manager call, so every refusal
  // below happens while it is in flight.
  ASSERT_TRUE(gate.WaitArrivals(1));
  EXPECT_EQ(f.ops->Get(*rollback)->Type, "os-rollback");

  const std::vector<std::function<platform::Result<std::string>()>> requests = {
      [&] { return f.os->Upgrade(testkit::Background()); },
      [&] { return f.os->Rollback(testkit::Background()); },
      [&] { return f.os->SwitchChannel(testkit::Background(), "beta"); },
  };
  for (const auto& request : requests) {
    auto refused = request();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(platform::Is(refused.error(), api::ErrOSOperationInProgress()));
    EXPECT_EQ(refused.error().What(), "an os operation is already in progress");
  }
  // Reads run beside an OS operation.
  EXPECT_TRUE(f.os->Status(testkit::Background()));
  EXPECT_TRUE(f.os->CheckUpgrade(testkit::Background()));

  // Opening the gate lets the rollback finish. WaitScheduled(1) then waits for its expiry to be
  // scheduled. The record is still readable, yet Upgrade is accepted, so exclusion ends at
  // completion, not when the record is removed.
  gate.Open();
  ASSERT_TRUE(f.emitter->WaitCompleted(*rollback));
  ASSERT_TRUE(f.timer.WaitScheduled(1));
  EXPECT_TRUE(f.ops->Get(*rollback));  // still within the 30 s
  auto upgrade = f.os->Upgrade(testkit::Background());
  ASSERT_TRUE(upgrade);
  auto done = f.emitter->WaitCompleted(*upgrade);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success);
  EXPECT_EQ(f.ops->Get(*upgrade)->Type, "os-upgrade");
}

// Eight threads line up and call Upgrade together. Exactly one starts and seven are refused, which
// shows that the check for a running operation and the start of a new one cannot interleave.
TEST(OSServiceTest, SimultaneousUpgradesStartExactlyOne) {
  OSFixture f;
  testkit::Gate gate;
  f.mgr->OnCall("Upgrade", [&](const testkit::Call&) { gate.Pass(); });
  constexpr int kCallers = 8;
  std::atomic<int> started = 0, refused = 0;
  testkit::Gate line_up;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      line_up.Pass();
      auto id = f.os->Upgrade(testkit::Background());
      if (id) {
        ++started;
      } else if (platform::Is(id.error(), api::ErrOSOperationInProgress())) {
        ++refused;
      }
    });
  }
  // Opening only after all eight have arrived makes their Upgrade calls as close to simultaneous
  // as the test can arrange.
  ASSERT_TRUE(line_up.WaitArrivals(kCallers));
  line_up.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, kCallers - 1);
  gate.Open();
  // The upgrade still held in the manager is released, and the test waits for at least one signal
  // before the fixture is destroyed.
  ASSERT_TRUE(
      f.emitter->WaitUntil([](const std::vector<testkit::Signal>& s) { return !s.empty(); }));
}

// A manager failure does not fail the request itself. The id is returned, the completion signal
// carries success false with the manager's error text, and no active operation remains.
TEST(OSServiceTest, ManagerFailureFailsTheOperation) {
  OSFixture f;
  f.mgr->FailOn("Rollback", api::ErrNoRollbackDeployment());
  auto id = f.os->Rollback(testkit::Background());
  ASSERT_TRUE(id);
  auto done = f.emitter->WaitCompleted(*id);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->success);
  EXPECT_EQ(done->error, "no rollback deployment available");
  EXPECT_THAT(f.ops->ListActive(), IsEmpty());
}

}  // namespace
}  // namespace vendaro::service
