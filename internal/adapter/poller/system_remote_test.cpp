/*
 * Tests SystemRemote against a fake system daemon on a private test bus. Each test sets one answer
 * or refusal for whatever member is called and checks what SystemRemote makes of it. Covered are
 * the busy decision over operation lists and failures, update lists and errors passed through, the
 * per-call deadline, a missing client, and reconnecting after the system bus named in
 * DBUS_SYSTEM_BUS_ADDRESS is replaced.
 */
#include "internal/adapter/poller/system_remote.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "internal/testkit/gate.hpp"
#include "internal/testkit/scratch.hpp"
#include "pkg/vendaroapi/client/fake_daemon_test.hpp"
#include "tests/harness/test_bus.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::poller {
namespace {

namespace bus = platform::bus;
using api::client::FakeDaemon;
using api::client::Received;

// Only type and state vary; the id becomes "op-" plus the type, e.g. "op-update".
std::string Op(const std::string& type, const std::string& state) {
  return R"({"id":"op-)" + type + R"(","type":")" + type +
         R"(","package_id":"org.example.App","backend":"flatpak","scope":"system","state":")" +
         state + R"(","progress":0})";
}

// The text is returned as a one-string tuple for any member called, so one helper serves both
// ListActiveOperations and CheckUpdates.
FakeDaemon::Answer Answering(const std::string& text) {
  return [text](const Received&) -> platform::Result<bus::Variant> {
    return bus::Variant::Tuple({bus::Variant::String(text)});
  };
}

FakeDaemon::Answer Refusing() {
  return [](const Received& r) -> platform::Result<bus::Variant> {
    // Naming the member lets a test check which call failed, e.g. "refused CheckUpdates".
    return platform::Fail("refused " + r.member);
  };
}

class SystemRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tb = tests::TestBus::Start();
    ASSERT_TRUE(tb) << tb.error().What();
    bus_ = std::move(*tb);
    daemon_ = std::make_unique<FakeDaemon>(*bus_, api::client::SystemTarget(),
                                           api::client::MainMembers());
    auto conn = bus_->Connect();
    ASSERT_TRUE(conn) << conn.error().What();
    remote_ = std::make_shared<SystemRemote>(api::client::NewSystemClientOn(*conn));
  }

  platform::Context ctx_ = testkit::Background();
  std::unique_ptr<tests::TestBus> bus_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::shared_ptr<SystemRemote> remote_;
};

TEST_F(SystemRemoteTest, BusyOnlyWhileAnUpdateIsActiveThere) {
  const struct {
    const char* name;
    FakeDaemon::Answer answer;
    bool busy;
    bool answered;
  } cases[] = {
      {"nothing active", Answering("[]"), false, true},
      {"null list", Answering("null"), false, true},
      {"a pending install only", Answering("[" + Op("install", "pending") + "]"), false, true},
      {"a running update", Answering("[" + Op("update", "running") + "]"), true, true},
      {"a pending update after an install",
       Answering("[" + Op("install", "running") + "," + Op("update", "pending") + "]"), true, true},
      {"the call fails", Refusing(), false, false},
      {"the answer does not decode", Answering("{"), false, false},
  };
  for (const auto& c : cases) {
    daemon_->SetAnswer(c.answer);
    auto busy = remote_->UpdateInProgress(ctx_);
    // value_or(false) reads the result the way the poller does; the next check keeps failures
    // apart from a real false.
    EXPECT_EQ(busy.value_or(false), c.busy) << c.name;
    EXPECT_EQ(busy.has_value(), c.answered) << c.name;
  }
  // Every call made along the way must be ListActiveOperations.
  for (const Received& r : daemon_->Calls()) EXPECT_EQ(r.member, "ListActiveOperations");
}

TEST_F(SystemRemoteTest, UpdatesAndTheirFailuresComeFromTheSystemDaemon) {
  daemon_->SetAnswer(Answering(
      R"([{"package_id":"org.example.App","name":"App","backend":"flatpak","scope":"system",)"
      R"("current_version":"1.0","new_version":"1.1"}])"));
  auto list = remote_->CheckUpdates(ctx_);
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].PackageID, "org.example.App");
  EXPECT_EQ((*list)[0].Scope, "system");
  EXPECT_EQ((*list)[0].NewVersion, "1.1");

  daemon_->SetAnswer(Refusing());
  list = remote_->CheckUpdates(ctx_);
  ASSERT_FALSE(list);
  // The client adds "check updates: " and SystemRemote adds nothing.
  EXPECT_EQ(list.error().What(), "check updates: refused CheckUpdates");
  EXPECT_TRUE(remote_->Close());
}

TEST_F(SystemRemoteTest, ASystemDaemonThatNeverAnswersEndsEachCallAtTheDeadline) {
  auto gate = std::make_shared<testkit::Gate>();
  daemon_->SetAnswer([gate](const Received&) -> platform::Result<bus::Variant> {
    // The handler blocks far past the 100 ms limit, so only the deadline can end the calls.
    gate->Pass(4 * testkit::kBound);
    return bus::Variant::Tuple({bus::Variant::String("[]")});
  });
  auto conn = bus_->Connect();
  ASSERT_TRUE(conn) << conn.error().What();
  SystemRemote remote(api::client::NewSystemClientOn(*conn), std::chrono::milliseconds(100));
  // Both calls run on another thread, so a hang shows up as a failed wait instead of a stuck test.
  auto answers = std::async(std::launch::async, [&] {
    return std::pair(remote.CheckUpdates(ctx_), remote.UpdateInProgress(ctx_));
  });
  ASSERT_EQ(answers.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready);
  auto [updates, busy] = answers.get();
  ASSERT_FALSE(updates);
  EXPECT_EQ(updates.error().What(), "check updates: context deadline exceeded");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(platform::Is(busy.error(), platform::ErrDeadlineExceeded()));
  // Opening the gate releases the blocked handlers before teardown.
  gate->Open();
}

TEST(SystemRemoteWithoutClient, AnswersNothingAndNeverFails) {
  SystemRemote remote(nullptr);
  const auto ctx = testkit::Background();
  auto list = remote.CheckUpdates(ctx);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto busy = remote.UpdateInProgress(ctx);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  EXPECT_TRUE(remote.Close());
}

// The view over the process's shared system-bus connection, as vendaro-user holds it: the
// system bus goes away and another comes up, and the next call reaches the system daemon on
// the new bus.
TEST(SystemRemoteOnTheSystemBus, ConnectsAgainAfterTheBusWasLost) {
  auto first = tests::TestBus::Start();
  ASSERT_TRUE(first) << first.error().What();
  // NewSystemRemote reaches the system bus through this variable, so pointing it at the test bus
  // stands in for the real one.
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", (*first)->Address().c_str(), 1), 0);
  auto busy_there = Answering("[" + Op("update", "running") + "]");
  auto daemon = std::make_unique<FakeDaemon>(**first, api::client::SystemTarget(),
                                             api::client::MainMembers());
  daemon->SetAnswer(busy_there);
  auto remote = NewSystemRemote();
  ASSERT_TRUE(remote);
  const auto ctx = testkit::Background();
  const auto busy = [&] {
    auto answer = remote->UpdateInProgress(ctx);
    return answer && *answer;
  };
  EXPECT_TRUE(busy());

  // The first daemon goes first and the bus is then killed, so the held connection is lost while
  // no daemon on it can answer.
  daemon.reset();
  (*first)->Kill();
  auto second = tests::TestBus::Start();
  ASSERT_TRUE(second) << second.error().What();
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", (*second)->Address().c_str(), 1), 0);
  daemon = std::make_unique<FakeDaemon>(**second, api::client::SystemTarget(),
                                        api::client::MainMembers());
  daemon->SetAnswer(busy_there);
  // Until the loss of the first bus is seen, a call may still fail; the one after it connects.
  EXPECT_TRUE(tests::WaitFor(busy, tests::kProcessBound));
  // Calls on the second fake show that the answer came from the new bus.
  EXPECT_FALSE(daemon->Calls().empty());
}

}  // namespace
}  // namespace vendaro::poller
