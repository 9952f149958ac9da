#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/harness/wait.hpp"
#include "tests/startup/fixture.hpp"

namespace vendaro::tests {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

constexpr char kUserName[] = "io.velmora.Vendaro.User";
constexpr char kSystemName[] = "io.velmora.Vendaro.System";
constexpr char kNotifications[] = "org.freedesktop.Notifications";
const Target kUserPing{kUserName, "/io/velmora/Vendaro/User", kUserName, "Ping"};
const Target kListBackends{kUserName, "/io/velmora/Vendaro/User", kUserName, "ListBackends"};
constexpr char kNoOSInterface[] = "os interface unavailable; no OS update notifications";

// The user daemon beside the system test bus of StartupTest (which may carry the real system
// daemon): a second private bus as its session bus with the notification mock, and a home of
// its own owned by nobody.
class UserDaemonTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto sb = TestBus::Start();
    ASSERT_TRUE(sb) << sb.error().What();
    session_ = std::move(*sb);
    auto mock = Child::Start({
        .argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
        .env = {{"DBUS_SESSION_BUS_ADDRESS", session_->Address()}},
        .log_path = session_->Dir() + "/notification-mock.log",
    });
    ASSERT_TRUE(mock) << mock.error().What();
    notifications_ = std::move(*mock);
    ASSERT_TRUE(session_->WaitForName(kNotifications)) << ReadFileText(notifications_->LogPath());

    home_ = scratch_->Path() + "/home";
    MakeHome(home_);
  }

  // A home owned by nobody with its XDG directories.
  static void MakeHome(const std::string& home) {
    for (const char* dir : {"", "/data", "/config", "/state", "/cache", "/run", "/tmp"}) {
      const std::string path = home + dir;
      ASSERT_TRUE(fs::create_directories(path)) << path;
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
      fs::permissions(path, fs::perms::owner_all);
    }
  }

  void TearDown() override {
    notifications_.reset();
    session_.reset();
    StartupTest::TearDown();
  }

  // Starts vendaro-user as nobody (or as root) on the session bus; system_bus and
  // session_bus replace the addresses of the test buses, home the test's home.
  std::unique_ptr<Child> StartUser(std::optional<uid_t> uid = kNobody, std::string system_bus = "",
                                   std::string session_bus = "", std::string home = "") {
    if (home.empty()) home = home_;
    ChildOptions opts;
    opts.argv = {VENDARO_USER_DAEMON};
    opts.env = {
        {"HOME", home},
        {"XDG_DATA_HOME", home + "/data"},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_STATE_HOME", home + "/state"},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"XDG_RUNTIME_DIR", home + "/run"},
        {"TMPDIR", home + "/tmp"},
        {"GITHUB_TOKEN", ""},
        {"VENDARO_USER_DEBUG", user_debug_ ? "1" : ""},
        {"DBUS_SESSION_BUS_ADDRESS", session_bus.empty() ? session_->Address() : session_bus},
        {"DBUS_SYSTEM_BUS_ADDRESS", system_bus.empty() ? bus_->Address() : system_bus},
    };
    opts.uid = uid;
    opts.log_path = session_->Dir() + "/vendaro-user-" + std::to_string(++user_logs_) + ".log";
    auto child = Child::Start(std::move(opts));
    EXPECT_TRUE(child) << child.error().What();
    return child ? std::move(*child) : nullptr;
  }

  // Starts vendaro-user and waits until it serves its name and its poller runs.
  std::unique_ptr<Child> StartUserOnline(std::string system_bus = "") {
    auto daemon = StartUser(kNobody, std::move(system_bus));
    if (!daemon) return nullptr;
    EXPECT_TRUE(session_->WaitForName(kUserName)) << ReadFileText(daemon->LogPath());
    EXPECT_TRUE(WaitForRecord(*daemon, "poller starting")) << ReadFileText(daemon->LogPath());
    return daemon;
  }

  // A settings change within the first 30 s starts the user poller's first check at once.
  void StartFirstCheck() {
    auto client = BusClient::Start(*session_, kNobody);
    ASSERT_TRUE(client) << client.error().What();
    const Target set{kUserName, "/io/velmora/Vendaro/User", kUserName, "SetDaemonSettings"};
    Text(**client, set, "s", Json::array({R"({"os":{"auto":false}})"}));
  }

  // PATH with bin in front of ours.
  static std::string PathWith(const std::string& bin) {
    const char* path = std::getenv("PATH");
    return bin + ":" + (path ? path : "/usr/bin:/bin");
  }

  std::string Call(const Target& target) {
    auto client = BusClient::Start(*session_, kNobody);
    EXPECT_TRUE(client) << client.error().What();
    return client ? Text(**client, target) : "";
  }

  // The Notify calls the notification mock received, each call's arguments.
  std::vector<platform::bus::Variant> NotifyCalls(platform::bus::Connection& watcher) {
    namespace bus = platform::bus;
    auto reply = watcher.Call(platform::Context::Background(), kNotifications,
                              "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                              "GetMethodCalls",
                              bus::Variant::Tuple({bus::Variant::String("Notify")}), "(a(tav))");
    std::vector<bus::Variant> calls;
    if (!reply) return calls;
    for (size_t i = 0; i < reply->At(0).Size(); ++i) calls.push_back(reply->At(0).At(i).At(1));
    return calls;
  }

  // A fake flatpak for the system daemon in bin: one update is pending, and an "update" run
  // writes started and then waits until release exists (at most 30 s).
  void WriteSystemFlatpak(const std::string& bin) {
    WriteFile(bin + "/flatpak",
              "#!/bin/sh\n"
              "case \" $* \" in\n"
              "  *\" remote-ls --updates \"*) printf 'org.example.App\\t2.0\\tflathub\\n' ;;\n"
              "  *\" update --appstream \"*) ;;\n"
              "  *\" update \"*)\n"
              "    : > \"$FAKE_STARTED\"\n"
              "    i=0; while [ ! -e \"$FAKE_RELEASE\" ] && [ $i -lt 300 ]; do sleep 0.1; "
              "i=$((i+1)); done ;;\n"
              "esac\n"
              "exit 0\n");
    fs::permissions(bin + "/flatpak", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  }

  std::unique_ptr<TestBus> session_;
  std::unique_ptr<Child> notifications_;
  std::string home_;
  int user_logs_ = 0;
  bool user_debug_ = false;
};

TEST_F(UserDaemonTest, StartsInOrderServesTheSessionBusAndStopsInOrderOnSIGTERM) {
  auto system = StartOnline();
  ASSERT_TRUE(system);
  auto daemon = StartUserOnline();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(Call(kUserPing), "pong");
  const std::string backends = Call(kListBackends);
  for (const char* name : {"\"flatpak\"", "\"nix\"", "\"appimage\""})
    EXPECT_NE(backends.find(name), std::string::npos) << name << " in " << backends;
  for (const char* name : {"\"brew\"", "\"snap\""})
    EXPECT_EQ(backends.find(name), std::string::npos) << name << " in " << backends;
  EXPECT_TRUE(fs::is_regular_file(home_ + "/data/velmora-vendaro/state.db"));

  // A second signal during shutdown does not cut it short.
  ASSERT_EQ(kill(daemon->Pid(), SIGTERM), 0);
  ASSERT_EQ(kill(daemon->Pid(), SIGTERM), 0);
  EXPECT_EQ(ExitCode(*daemon), 0) << ReadFileText(daemon->LogPath());
  EXPECT_TRUE(session_->WaitForNameGone(kUserName));
  EXPECT_EQ(Messages(*daemon), (Texts{"starting vendaro-user", "vendaro-user online",
                                      "poller starting", "shutting down"}))
      << ReadFileText(daemon->LogPath());
  EXPECT_NE(Record(*daemon, "starting vendaro-user").find("version=0.1.0"), std::string::npos);
  EXPECT_NE(Record(*daemon, "poller starting").find("interval=24h0m0s"), std::string::npos);
  EXPECT_TRUE(system->Running()) << "the system daemon is left alone";
}

TEST_F(UserDaemonTest, RefusesToRunAsRootAndCreatesNothing) {
  auto daemon = StartUser(std::nullopt);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(ExitCode(*daemon), 1);
  EXPECT_EQ(Messages(*daemon),
            (Texts{"starting vendaro-user", "vendaro-user must NOT run as root"}));
  EXPECT_NE(Record(*daemon, "vendaro-user must NOT run as root").find("level=ERROR"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(home_ + "/data"));
  EXPECT_TRUE(fs::is_empty(home_ + "/config"));
  EXPECT_TRUE(session_->WaitForNameGone(kUserName, std::chrono::milliseconds(0)));
}

TEST_F(UserDaemonTest, ASecondInstanceIsRefusedAndTheFirstServesOn) {
  auto first = StartUserOnline();
  ASSERT_TRUE(first);
  // Another home, so that the second daemon gets as far as the bus name (on the same home
  // the state lock refuses it before; see OneDaemonPerHomeAndALostSessionBusEndsIt).
  const std::string other_home = scratch_->Path() + "/home2";
  MakeHome(other_home);
  auto second = StartUser(kNobody, "", "", other_home);
  ASSERT_TRUE(second);
  EXPECT_EQ(ExitCode(*second), 1) << ReadFileText(second->LogPath());
  const std::string failed = Record(*second, "start failed");
  EXPECT_NE(failed.find("level=ERROR"), std::string::npos) << ReadFileText(second->LogPath());
  EXPECT_NE(failed.find("already taken"), std::string::npos) << failed;
  EXPECT_TRUE(first->Running());
  EXPECT_EQ(Call(kUserPing), "pong");
}

// One home has one user daemon, whatever session bus a second one is started on; the first
// ends with a failure status once its session bus goes away, so that the service manager
// starts it afresh on the next bus instead of leaving it to poll unreachable.
TEST_F(UserDaemonTest, OneDaemonPerHomeAndALostSessionBusEndsIt) {
  auto first = StartUserOnline();
  ASSERT_TRUE(first);
  auto other_bus = TestBus::Start();
  ASSERT_TRUE(other_bus) << other_bus.error().What();
  auto second = StartUser(kNobody, "", (*other_bus)->Address());
  ASSERT_TRUE(second);
  EXPECT_EQ(ExitCode(*second), 1) << ReadFileText(second->LogPath());
  const std::string refused = Record(*second, "state in use by another vendaro-user");
  EXPECT_NE(refused.find("level=ERROR"), std::string::npos) << ReadFileText(second->LogPath());
  EXPECT_NE(refused.find("vendaro-user.lock"), std::string::npos) << refused;
  EXPECT_TRUE((*other_bus)->WaitForNameGone(kUserName, std::chrono::milliseconds(0)));
  EXPECT_TRUE(first->Running());

  session_->Kill();
  EXPECT_EQ(ExitCode(*first), 1) << ReadFileText(first->LogPath());
  const std::string lost = Record(*first, "session bus connection lost");
  EXPECT_NE(lost.find("level=ERROR"), std::string::npos) << ReadFileText(first->LogPath());
  EXPECT_EQ(Messages(*first).back(), "shutting down") << ReadFileText(first->LogPath());

  // The lock went with the process: a new daemon on the new bus starts.
  auto next = StartUser(kNobody, "", (*other_bus)->Address());
  ASSERT_TRUE(next);
  EXPECT_TRUE((*other_bus)->WaitForName(kUserName)) << ReadFileText(next->LogPath());
}

TEST_F(UserDaemonTest, RunsWithoutTheSystemDaemon) {
  const struct {
    const char* name;
    std::string system_bus;
    bool os_client;
  } cases[] = {
      {"system bus up, no system daemon", "", true},
      {"no system bus", "unix:path=" + scratch_->Path() + "/no-system-bus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(bus_->WaitForName(kSystemName, std::chrono::milliseconds(0)));
    auto daemon = StartUserOnline(c.system_bus);
    ASSERT_TRUE(daemon);
    EXPECT_EQ(Call(kUserPing), "pong");
    EXPECT_EQ(Record(*daemon, kNoOSInterface).empty(), c.os_client)
        << ReadFileText(daemon->LogPath());
    ASSERT_EQ(kill(daemon->Pid(), SIGTERM), 0);
    EXPECT_EQ(ExitCode(*daemon), 0) << ReadFileText(daemon->LogPath());
    EXPECT_TRUE(session_->WaitForNameGone(kUserName));
  }
}

// The user daemon's poller against the real system daemon: an update that only the system
// side knows (its flatpak, a fake on its PATH) is found through the system bus and shown in
// one desktop notification.
TEST_F(UserDaemonTest, AnUpdateOnTheSystemSideYieldsOneNotification) {
  const std::string bin = scratch_->Path() + "/bin";
  WriteSystemFlatpak(bin);
  auto system = StartOnline({.env = {{"PATH", PathWith(bin)}}});
  ASSERT_TRUE(system);
  auto daemon = StartUserOnline();
  ASSERT_TRUE(daemon);

  StartFirstCheck();

  auto watcher = session_->Connect();
  ASSERT_TRUE(watcher) << watcher.error().What();
  auto notify_calls = [&] { return NotifyCalls(**watcher); };
  ASSERT_TRUE(WaitFor([&] { return !notify_calls().empty(); })) << ReadFileText(daemon->LogPath());
  // The check found the system daemon's update, and only it.
  ASSERT_TRUE(WaitForRecord(*daemon, "poller found updates")) << ReadFileText(daemon->LogPath());
  const auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].At(3).Unboxed().AsString(), "1 update available");
  EXPECT_NE(calls[0].At(4).Unboxed().AsString().value_or("").find("org.example.App \u2192 2.0"),
            std::string::npos)
      << calls[0].Print();
  EXPECT_NE(Record(*daemon, "poller found updates").find("count=1"), std::string::npos);
  EXPECT_EQ(Count(*daemon, "poller notify failed"), 0) << ReadFileText(daemon->LogPath());
}

// The system bus goes away under a running user daemon (the system daemon ends with it) and
// comes back at the same address with the system daemon: the next check connects again and
// reaches the system side, and no later check fails on the lost connection.
TEST_F(UserDaemonTest, ASystemBusThatComesBackIsReachedAtTheNextCheck) {
  // The shortest interval there is, so that a second check follows the first one; the
  // settings stay the user's to save.
  const std::string config = home_ + "/config/velmora/vendaro";
  WriteFile(config + "/vendaro.toml", "[poller]\ninterval = \"1m\"\n");
  for (const std::string& path : {home_ + "/config/velmora", config, config + "/vendaro.toml"})
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
  const std::string bin = scratch_->Path() + "/bin";
  WriteSystemFlatpak(bin);
  const DaemonOptions system_options{.env = {{"PATH", PathWith(bin)}}};
  auto system = StartOnline(system_options);
  ASSERT_TRUE(system);
  user_debug_ = true;
  auto daemon = StartUserOnline();
  ASSERT_TRUE(daemon);

  polkit_.reset();
  bus_->Kill();
  EXPECT_EQ(ExitCode(*system), 1) << ReadFileText(system->LogPath());
  ASSERT_TRUE(bus_->Restart());
  auto pk = PolkitMock::Start(*bus_);
  ASSERT_TRUE(pk) << pk.error().What();
  polkit_ = std::move(*pk);
  system = StartOnline(system_options);
  ASSERT_TRUE(system);
  ASSERT_TRUE(daemon->Running()) << ReadFileText(daemon->LogPath());
  const size_t returned = ReadFileText(daemon->LogPath()).size();

  // The check starts now, or at the first-check timer or the periodic one when that went by
  // while the bus was away.
  StartFirstCheck();
  const auto bound = std::chrono::minutes(1) + kProcessBound;
  auto watcher = session_->Connect();
  ASSERT_TRUE(watcher) << watcher.error().What();
  ASSERT_TRUE(WaitFor([&] { return !NotifyCalls(**watcher).empty(); }, bound))
      << ReadFileText(daemon->LogPath());
  const auto calls = NotifyCalls(**watcher);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].At(3).Unboxed().AsString(), "1 update available");

  // The next periodic check finds the same update on the system side again.
  const std::string unchanged = "poller: update set unchanged, skipping notification";
  ASSERT_TRUE(WaitFor([&] { return Count(*daemon, unchanged) > 0; }, bound))
      << ReadFileText(daemon->LogPath());
  const std::string since = ReadFileText(daemon->LogPath()).substr(returned);
  EXPECT_EQ(since.find("The connection is closed"), std::string::npos) << since;
  EXPECT_EQ(since.find("poller: no updates"), std::string::npos) << since;
  EXPECT_TRUE(system->Running());
}

// An update operation running in the system daemon holds the user's notification back, even
// though the system daemon has an update to show.
TEST_F(UserDaemonTest, AnUpdateRunningInTheSystemDaemonHoldsTheNotificationBack) {
  const std::string bin = scratch_->Path() + "/bin", started = scratch_->Path() + "/started",
                    release = scratch_->Path() + "/release";
  WriteSystemFlatpak(bin);
  auto system = StartOnline(
      {.env = {{"PATH", PathWith(bin)}, {"FAKE_STARTED", started}, {"FAKE_RELEASE", release}}});
  ASSERT_TRUE(system);
  auto root = Root();
  ASSERT_TRUE(root);
  const Target apply{kSystemName, "/io/velmora/Vendaro/System", kSystemName, "ApplyUpdate"};
  const std::string op = Text(*root, apply, "ss", Json::array({"org.example.App", "flatpak"}));
  EXPECT_EQ(op.size(), 36u) << op;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(started); }, kProcessBound))
      << ReadFileText(system->LogPath());

  user_debug_ = true;
  auto daemon = StartUserOnline();
  ASSERT_TRUE(daemon);
  StartFirstCheck();
  EXPECT_TRUE(WaitForRecord(*daemon, "poller: update in progress, suppressing notification"))
      << ReadFileText(daemon->LogPath());
  EXPECT_NE(Record(*daemon, "poller found updates").find("count=1"), std::string::npos)
      << ReadFileText(daemon->LogPath());
  auto watcher = session_->Connect();
  ASSERT_TRUE(watcher) << watcher.error().What();
  EXPECT_TRUE(NotifyCalls(**watcher).empty());
  WriteFile(release, "");
}

TEST_F(UserDaemonTest, WithTheIntervalOffThePollerIsDisabled) {
  WriteFile(home_ + "/config/velmora/vendaro/vendaro.toml", "[poller]\ninterval = \"0\"\n");
  auto daemon = StartUser();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(session_->WaitForName(kUserName)) << ReadFileText(daemon->LogPath());
  ASSERT_TRUE(WaitForRecord(*daemon, "poller disabled")) << ReadFileText(daemon->LogPath());
  EXPECT_EQ(Messages(*daemon),
            (Texts{"starting vendaro-user", "vendaro-user online", "poller disabled"}))
      << ReadFileText(daemon->LogPath());
}

}  // namespace
}  // namespace vendaro::tests
