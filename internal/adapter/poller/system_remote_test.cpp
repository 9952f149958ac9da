#include "internal/adapter/poller/system_remote.hpp"

#include <gtest/gtest.h>

#include <future>

#include "internal/testkit/gate.hpp"
#include "internal/testkit/scratch.hpp"
#include "pkg/vendaroapi/client/fake_daemon_test.hpp"
#include "tests/harness/test_bus.hpp"

namespace vendaro::poller {
namespace {

namespace bus = platform::bus;
using api::client::FakeDaemon;
using api::client::Received;

std::string Op(const std::string& type, const std::string& state) {
  return R"({"id":"op-)" + type + R"(","type":")" + type +
         R"(","package_id":"org.example.App","backend":"flatpak","scope":"system","state":")" +
         state + R"(","progress":0})";
}

FakeDaemon::Answer Answering(const std::string& text) {
  return [text](const Received&) -> platform::Result<bus::Variant> {
    return bus::Variant::Tuple({bus::Variant::String(text)});
  };
}

FakeDaemon::Answer Refusing() {
  return [](const Received& r) -> platform::Result<bus::Variant> {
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
  } cases[] = {
      {"nothing active", Answering("[]"), false},
      {"null list", Answering("null"), false},
      {"a pending install only", Answering("[" + Op("install", "pending") + "]"), false},
      {"a running update", Answering("[" + Op("update", "running") + "]"), true},
      {"a pending update after an install",
       Answering("[" + Op("install", "running") + "," + Op("update", "pending") + "]"), true},
      {"the call fails", Refusing(), false},
      {"the answer does not decode", Answering("{"), false},
  };
  for (const auto& c : cases) {
    daemon_->SetAnswer(c.answer);
    EXPECT_EQ(remote_->UpdateInProgress(ctx_), c.busy) << c.name;
  }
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
  EXPECT_EQ(list.error().What(), "check updates: refused CheckUpdates");
  EXPECT_TRUE(remote_->Close());
}

TEST_F(SystemRemoteTest, ASystemDaemonThatNeverAnswersEndsEachCallAtTheDeadline) {
  auto gate = std::make_shared<testkit::Gate>();
  daemon_->SetAnswer([gate](const Received&) -> platform::Result<bus::Variant> {
    gate->Pass(4 * testkit::kBound);
    return bus::Variant::Tuple({bus::Variant::String("[]")});
  });
  auto conn = bus_->Connect();
  ASSERT_TRUE(conn) << conn.error().What();
  SystemRemote remote(api::client::NewSystemClientOn(*conn), std::chrono::milliseconds(100));
  auto answers = std::async(std::launch::async, [&] {
    return std::pair(remote.CheckUpdates(ctx_), remote.UpdateInProgress(ctx_));
  });
  ASSERT_EQ(answers.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready);
  auto [updates, busy] = answers.get();
  ASSERT_FALSE(updates);
  EXPECT_EQ(updates.error().What(), "check updates: context deadline exceeded");
  EXPECT_FALSE(busy);
  gate->Open();
}

TEST(SystemRemoteWithoutClient, AnswersNothingAndNeverFails) {
  SystemRemote remote(nullptr);
  const auto ctx = testkit::Background();
  auto list = remote.CheckUpdates(ctx);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(remote.UpdateInProgress(ctx));
  EXPECT_TRUE(remote.Close());
}

}  // namespace
}  // namespace vendaro::poller
