#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "tests/harness/wait.hpp"
#include "tests/system_bus/fixture.hpp"

namespace vendaro::tests {
namespace {

const Json kInstallArgs = Json::array({"org.example.App", "flatpak"});

// A private bus, a polkit whose checks nobody answers and the daemon on that bus; the daemon
// goes first, then polkit, then the bus.
struct Unanswered {
  std::unique_ptr<TestBus> bus;
  std::unique_ptr<PolkitMock> polkit;
  std::unique_ptr<Child> server;

  // The subjects of the checks waiting on polkit.
  std::vector<std::string> Waiting() const {
    return polkit->Waiting().value_or(std::vector<std::string>{});
  }
  std::size_t Cancelled() const {
    return polkit->Cancelled().value_or(std::vector<std::string>{}).size();
  }
};

Result<Unanswered> StartUnanswered() {
  auto tb = TestBus::Start();
  if (!tb) return platform::Fail(tb.error());
  auto polkit = PolkitMock::Start(**tb, PolkitTemplate::kUnanswered);
  if (!polkit) return platform::Fail(polkit.error());
  auto server = StartSystemServer(**tb);
  if (!server) return platform::Fail(server.error());
  return Unanswered{std::move(*tb), std::move(*polkit), std::move(*server)};
}

// Stops the daemon with checks waiting on polkit: each caller gets the owed number of answers,
// every one "polkit check: context canceled", the daemon exits cleanly and polkit is left with
// no check waiting.
void StopWithChecksWaiting(Child& server, PolkitMock& polkit,
                           const std::vector<std::pair<BusClient*, long>>& owed) {
  ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
  for (const auto& [client, n] : owed) {
    for (long i = 0; i < n; ++i) {
      auto answer = client->Receive();
      ASSERT_TRUE(answer) << answer.error().What();
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->message, "polkit check: context canceled");
    }
  }
  auto status = server.Wait(kProcessBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(polkit.Waiting().value_or(std::vector<std::string>{"unknown"}).size(), 0u);
}

// The lowest n user ids other than root that the machine knows (the bus refuses the others).
std::vector<uid_t> KnownUsers(std::size_t n) {
  std::vector<uid_t> uids;
  setpwent();
  while (const passwd* pw = getpwent()) {
    if (pw->pw_uid != 0) uids.push_back(pw->pw_uid);
  }
  endpwent();
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() > n) uids.resize(n);
  return uids;
}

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
  auto started = StartUnanswered();
  ASSERT_TRUE(started) << started.error().What();
  auto& [tb, polkit, server] = *started;
  auto waiting = [&] { return started->Waiting().size(); };

  std::vector<std::unique_ptr<BusClient>> flood;
  for (int i = 0; i <= kCap; ++i) {
    auto c = BusClient::Start(*tb, kNobody);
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

  auto other = BusClient::Start(*tb, kOtherUser);
  ASSERT_TRUE(other) << other.error().What();
  ASSERT_TRUE((*other)->Send(Main("Install"), "ss", kInstallArgs));
  ASSERT_TRUE(WaitFor([&] { return waiting() == kCap + 1; }));
  flood.pop_back();
  flood.push_back(std::move(*other));

  ASSERT_EQ(kill(server->Pid(), SIGTERM), 0);
  for (auto& c : flood) {
    auto answer = c->Receive();
    ASSERT_TRUE(answer) << answer.error().What();
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->message, "polkit check: context canceled");
  }
  EXPECT_EQ(started->Cancelled(), size_t{kCap + 1});
  EXPECT_EQ(waiting(), 0u);
  auto status = server->Wait(kProcessBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Nine users each try to hold sixteen checks on a polkit that never answers, more than the
// bus lets the daemon's connection wait for at once. Each is held to its share and refused
// beyond it, so a tenth user still reaches polkit; at shutdown every check is given up.
TEST(SystemBusShutdownTest, ChecksOfNineUsersLeaveRoomForATenth) {
  constexpr int kUsers = 9;
  constexpr int kTries = 16;
  auto started = StartUnanswered();
  ASSERT_TRUE(started) << started.error().What();
  auto& [tb, polkit, server] = *started;
  auto waiting = [&] { return started->Waiting(); };

  std::vector<std::unique_ptr<BusClient>> users;
  for (int i = 0; i < kUsers; ++i) {
    auto c = BusClient::Start(*tb, static_cast<uid_t>(1 + i));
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

  auto tenth = BusClient::Start(*tb, static_cast<uid_t>(1 + kUsers));
  ASSERT_TRUE(tenth) << tenth.error().What();
  const std::string name = (*tenth)->UniqueName().value_or("");
  ASSERT_TRUE((*tenth)->Send(Main("Install"), "ss", kInstallArgs));
  ASSERT_TRUE(WaitFor([&] {
    auto names = waiting();
    return std::find(names.begin(), names.end(), name) != names.end();
  })) << (*tenth)->Receive(std::chrono::milliseconds(0)).value_or(BusReply{}).message;

  StopWithChecksWaiting(*server, *polkit, {{tenth->get(), 1}});
}

// Users arrive one after another, each trying to hold sixteen checks on a polkit that never
// answers, more than the daemon lets wait at once. Each newcomer still reaches polkit: once
// no place is free, the user holding the most gives up its newest check, whose caller is told
// so and which polkit is told to drop. At shutdown no check is left waiting.
TEST(SystemBusShutdownTest, UsersArrivingOneAfterAnotherEachReachPolkit) {
  constexpr int kUsers = 12;
  constexpr int kTries = 16;
  const std::string kGivenUp = "polkit check: given up to make room for another user's check";
  auto started = StartUnanswered();
  ASSERT_TRUE(started) << started.error().What();
  auto& [tb, polkit, server] = *started;
  auto waiting = [&] { return started->Waiting(); };
  const std::vector<uid_t> uids = KnownUsers(kUsers + 1);
  ASSERT_EQ(uids.size(), std::size_t{kUsers + 1});

  std::vector<std::unique_ptr<BusClient>> users;
  std::vector<std::string> names;
  int refused = 0, given_up = 0;
  // Reads every answer so far; replies first, then polkit, so that no try counts twice.
  auto settled = [&] {
    for (auto& c : users) {
      while (auto r = c->Receive(std::chrono::milliseconds(0))) {
        EXPECT_FALSE(r->ok);
        if (r->message == kGivenUp) {
          ++given_up;
        } else {
          EXPECT_EQ(r->message, "permission denied");
          ++refused;
        }
      }
    }
    return refused + given_up + static_cast<int>(waiting().size());
  };
  for (int i = 0; i <= kUsers; ++i) {
    // The last user comes with one call, after everyone else is settled.
    const int tries = i < kUsers ? kTries : 1;
    const int sent = i * kTries + tries;
    auto c = BusClient::Start(*tb, uids[i]);
    ASSERT_TRUE(c) << c.error().What();
    names.push_back((*c)->UniqueName().value_or(""));
    ASSERT_TRUE((*c)->Send(Main("Install"), "ss", kInstallArgs, tries));
    users.push_back(std::move(*c));
    ASSERT_TRUE(WaitFor([&] { return settled() == sent; }, std::chrono::seconds(60)))
        << "user " << i + 1 << ": " << refused << " refused, " << given_up << " given up, "
        << waiting().size() << " waiting";
    auto now = waiting();
    EXPECT_LT(now.size(), std::size_t{128});
    ASSERT_TRUE(std::ranges::find(now, names.back()) != now.end())
        << "user " << i + 1 << " never reached polkit";
  }
  // Everyone still has a check waiting: the places came from those that held many.
  auto held = waiting();
  for (const auto& name : names) EXPECT_TRUE(std::ranges::find(held, name) != held.end()) << name;
  EXPECT_GT(given_up, 0);
  EXPECT_EQ(started->Cancelled(), static_cast<std::size_t>(given_up));

  std::vector<std::pair<BusClient*, long>> owed;
  for (std::size_t i = 0; i < users.size(); ++i)
    owed.emplace_back(users[i].get(), std::ranges::count(held, names[i]));
  StopWithChecksWaiting(*server, *polkit, owed);
  EXPECT_EQ(started->Cancelled(), static_cast<std::size_t>(given_up) + held.size());
}

}  // namespace
}  // namespace vendaro::tests
