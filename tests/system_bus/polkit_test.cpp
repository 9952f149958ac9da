#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "tests/harness/wait.hpp"
#include "tests/system_bus/fixture.hpp"

namespace vendaro::tests {
namespace {

const Json kInstallArgs = Json::array({"org.example.App", "flatpak"});

TEST_F(SystemBusTest, ARefusedCallerGetsPermissionDeniedAndNothingChanges) {
  auto nobody = Nobody();
  Json settings = JsonOf(*root_, Main("GetDaemonSettings"));
  struct Case {
    Target target;
    std::string sig;
    Json args;
  };
  const std::vector<Case> cases = {
      {Main("Install"), "ss", kInstallArgs},
      {Main("SetDaemonSettings"), "s", Json::array({R"({"updates":{"auto":true}})"})},
      {Main("SetAppImageGitHubToken"), "s", Json::array({"ghp_secret"})},
      {OS("Upgrade"), "", Json::array()},
  };
  for (const auto& c : cases) {
    BusReply r = Call(*nobody, c.target, c.sig, c.args);
    EXPECT_FALSE(r.ok) << c.target.member;
    EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.Failed") << c.target.member;
    EXPECT_EQ(r.message, "permission denied") << c.target.member;
  }
  // Refusals are not remembered: each call asked polkit.
  EXPECT_EQ(Checks(), static_cast<int>(cases.size()));
  EXPECT_EQ(Text(*root_, Main("ListActiveOperations")), "[]");
  EXPECT_EQ(JsonOf(*root_, Main("GetDaemonSettings")), settings);
  EXPECT_EQ(ReadFileText(server_->LogPath()).find("ghp_secret"), std::string::npos);
}

TEST_F(SystemBusTest, AGrantHoldsForOneConnectionAndOneAction) {
  ASSERT_TRUE(polkit_->SetAllowed({kManageSystem}));
  auto first = Nobody();
  EXPECT_EQ(Text(*first, Main("Install"), "ss", kInstallArgs).size(), 36u);
  EXPECT_EQ(Text(*first, Main("Reinstall"), "ss", kInstallArgs).size(), 36u);
  EXPECT_EQ(Checks(), 1);

  // The other action is asked about on its own (and refused here).
  EXPECT_EQ(Call(*first, OS("Upgrade")).message, "permission denied");
  EXPECT_EQ(Checks(), 2);

  // A new connection is a new caller.
  first.reset();
  auto again = Nobody();
  EXPECT_EQ(Text(*again, Main("Install"), "ss", kInstallArgs).size(), 36u);
  EXPECT_EQ(Checks(), 3);
}

TEST_F(SystemBusTest, RootAndUnmarkedMembersNeverAskPolkit) {
  EXPECT_EQ(Text(*root_, Main("Install"), "ss", kInstallArgs).size(), 36u);
  EXPECT_TRUE(Call(*root_, Main("SetDaemonSettings"), "s", Json::array({"{}"})).ok);
  auto nobody = Nobody();
  EXPECT_TRUE(Call(*nobody, Main("Refresh")).ok);
  EXPECT_TRUE(Call(*nobody, OS("CheckUpgrade")).ok);
  EXPECT_EQ(Checks(), 0);
}

TEST_F(SystemBusTest, OSMembersNeedTheirOwnAction) {
  ASSERT_TRUE(polkit_->SetAllowed({kManageOS}));
  auto nobody = Nobody();
  EXPECT_EQ(Call(*nobody, Main("Clean")).message, "permission denied");
  BusReply bad = Call(*nobody, OS("SwitchChannel"), "s", Json::array({"Stable"}));
  EXPECT_EQ(bad.message, R"(unknown release channel "Stable")");
  EXPECT_EQ(Text(*nobody, OS("Upgrade")).size(), 36u);
}

TEST_F(SystemBusTest, ACallerInAPolkitDialogHoldsUpNoOne) {
  ASSERT_TRUE(polkit_->SimulateHangActions({kManageSystem}));
  auto waiting = Nobody();
  ASSERT_TRUE(waiting->Send(Main("Install"), "ss", kInstallArgs));
  ASSERT_TRUE(WaitFor([&] { return Checks() == 1; }));

  auto other = Nobody();
  EXPECT_EQ(Text(*other, Main("Ping")), "pong");
  EXPECT_EQ(Text(*other, Main("ListActiveOperations")), "[]");
  EXPECT_EQ(Text(*root_, Main("Install"), "ss", kInstallArgs).size(), 36u);
  EXPECT_FALSE(waiting->Receive(std::chrono::milliseconds(0)));  // still in the dialog

  ASSERT_TRUE(polkit_->ReleaseHangingCalls());
  auto answer = waiting->Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, "permission denied");
}

// One user fills its share of checks on a polkit that never answers: its next call is refused
// at once while another user's still reaches polkit. At shutdown every waiting call is given
// up: polkit is told to drop each check and each caller gets an error before the daemon goes.
TEST(SystemBusShutdownTest, AFloodingUserIsCappedAndStopCancelsEveryWaitingCheck) {
  constexpr int kCap = 16;
  constexpr uid_t kOtherUser = 1;
  auto tb = TestBus::Start();
  ASSERT_TRUE(tb) << tb.error().What();
  auto polkit = PolkitMock::Start(**tb, PolkitTemplate::kUnanswered);
  ASSERT_TRUE(polkit) << polkit.error().What();
  auto server = StartSystemServer(**tb);
  ASSERT_TRUE(server) << server.error().What();
  auto waiting = [&] { return (*polkit)->Waiting().value_or(std::vector<std::string>{}).size(); };

  std::vector<std::unique_ptr<BusClient>> flood;
  for (int i = 0; i <= kCap; ++i) {
    auto c = BusClient::Start(**tb, kNobody);
    ASSERT_TRUE(c) << c.error().What();
    flood.push_back(std::move(*c));
  }
  for (int i = 0; i < kCap; ++i) {
    ASSERT_TRUE(flood[i]->Send(Main("Install"), "ss", kInstallArgs));
    ASSERT_TRUE(WaitFor([&] { return waiting() == static_cast<size_t>(i + 1); }));
  }
  auto refused = flood[kCap]->Call(Main("Install"), "ss", kInstallArgs);
  ASSERT_TRUE(refused) << refused.error().What();
  EXPECT_EQ(refused->message, "permission denied");

  auto other = BusClient::Start(**tb, kOtherUser);
  ASSERT_TRUE(other) << other.error().What();
  ASSERT_TRUE((*other)->Send(Main("Install"), "ss", kInstallArgs));
  ASSERT_TRUE(WaitFor([&] { return waiting() == kCap + 1; }));
  flood.pop_back();
  flood.push_back(std::move(*other));

  ASSERT_EQ(kill((*server)->Pid(), SIGTERM), 0);
  for (auto& c : flood) {
    auto answer = c->Receive();
    ASSERT_TRUE(answer) << answer.error().What();
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->message, "polkit check: context canceled");
  }
  EXPECT_EQ((*polkit)->Cancelled().value_or(std::vector<std::string>{}).size(), size_t{kCap + 1});
  EXPECT_EQ(waiting(), 0u);
  auto status = (*server)->Wait(kProcessBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Nine users each try to hold sixteen checks on a polkit that never answers, more than the
// bus lets the daemon's connection wait for at once. Each is held to its share and refused
// beyond it, so a tenth user still reaches polkit; at shutdown every check is given up.
TEST(SystemBusShutdownTest, ChecksOfNineUsersLeaveRoomForATenth) {
  constexpr int kUsers = 9;
  constexpr int kTries = 16;
  auto tb = TestBus::Start();
  ASSERT_TRUE(tb) << tb.error().What();
  auto polkit = PolkitMock::Start(**tb, PolkitTemplate::kUnanswered);
  ASSERT_TRUE(polkit) << polkit.error().What();
  auto server = StartSystemServer(**tb);
  ASSERT_TRUE(server) << server.error().What();
  auto waiting = [&] { return (*polkit)->Waiting().value_or(std::vector<std::string>{}); };

  std::vector<std::unique_ptr<BusClient>> users;
  for (int i = 0; i < kUsers; ++i) {
    auto c = BusClient::Start(**tb, static_cast<uid_t>(1 + i));
    ASSERT_TRUE(c) << c.error().What();
    ASSERT_TRUE((*c)->Send(Main("Install"), "ss", kInstallArgs, kTries));
    users.push_back(std::move(*c));
  }
  // Each try either waits in polkit or was refused at once.
  int refused = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        refused += TakeRefusals(users, "permission denied");
        return refused + static_cast<int>(waiting().size()) >= kUsers * kTries;
      },
      std::chrono::seconds(60)))
      << refused << " refused, " << waiting().size() << " waiting";
  const std::size_t held = waiting().size();
  EXPECT_LT(held, std::size_t{128});

  auto tenth = BusClient::Start(**tb, static_cast<uid_t>(1 + kUsers));
  ASSERT_TRUE(tenth) << tenth.error().What();
  const std::string name = (*tenth)->UniqueName().value_or("");
  ASSERT_TRUE((*tenth)->Send(Main("Install"), "ss", kInstallArgs));
  ASSERT_TRUE(WaitFor([&] {
    auto names = waiting();
    return std::find(names.begin(), names.end(), name) != names.end();
  })) << (*tenth)->Receive(std::chrono::milliseconds(0)).value_or(BusReply{}).message;

  ASSERT_EQ(kill((*server)->Pid(), SIGTERM), 0);
  auto answer = (*tenth)->Receive();
  ASSERT_TRUE(answer) << answer.error().What();
  EXPECT_EQ(answer->message, "polkit check: context canceled");
  auto status = (*server)->Wait(kProcessBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(waiting().size(), 0u);
}

}  // namespace
}  // namespace vendaro::tests
