#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/platform/strings.hpp"
#include "tests/harness/wait.hpp"
#include "tests/startup/fixture.hpp"

namespace vendaro::tests {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

const Target kGetSettings{"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System",
                          "io.velmora.Vendaro.System", "GetDaemonSettings"};
const Target kInstall{"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System",
                      "io.velmora.Vendaro.System", "Install"};

TEST_F(StartupTest, StartsInOrderAnswersAndShutsDownOnSIGTERM) {
  auto daemon = StartOnline();
  ASSERT_TRUE(daemon);
  auto root = Root();
  ASSERT_TRUE(root);
  EXPECT_EQ(Text(*root, kPing), "pong");
  EXPECT_EQ(Text(*root, kOSPing), "pong");
  ASSERT_TRUE(WaitForRecord(*daemon, "poller starting")) << ReadFileText(daemon->LogPath());
  EXPECT_TRUE(fs::is_regular_file("/var/lib/velmora-vendaro/state.db"));
  // Rows may hold credentials: neither the database nor its side files are readable by others.
  for (const char* side : {"", "-wal", "-shm"}) {
    const std::string path = std::string("/var/lib/velmora-vendaro/state.db") + side;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && *side != 0) continue;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }

  ASSERT_EQ(kill(daemon->Pid(), SIGTERM), 0);
  EXPECT_EQ(ExitCode(*daemon), 0) << ReadFileText(daemon->LogPath());
  EXPECT_TRUE(bus_->WaitForNameGone("io.velmora.Vendaro.System"));
  EXPECT_EQ(Messages(*daemon),
            (Texts{"starting vendaro-system", "vendaro-system OS interface online",
                   "vendaro-system online", "poller starting", "shutting down"}))
      << ReadFileText(daemon->LogPath());
  EXPECT_NE(Record(*daemon, "starting vendaro-system").find("level=INFO"), std::string::npos);
  EXPECT_NE(Record(*daemon, "starting vendaro-system").find("version=0.1.0"), std::string::npos);
  EXPECT_NE(Record(*daemon, "poller starting").find("interval=24h0m0s"), std::string::npos);
}

TEST_F(StartupTest, RefusesToRunAsAnotherUserAndCreatesNothing) {
  auto daemon = StartDaemon({.uid = kNobody});
  ASSERT_TRUE(daemon);
  EXPECT_EQ(ExitCode(*daemon), 1);
  EXPECT_EQ(Messages(*daemon),
            (Texts{"starting vendaro-system", "vendaro-system must run as root"}));
  EXPECT_NE(Record(*daemon, "vendaro-system must run as root").find("level=ERROR"),
            std::string::npos);
  EXPECT_FALSE(fs::exists("/var/lib/velmora-vendaro"));
  EXPECT_FALSE(fs::exists("/etc/velmora"));
}

TEST_F(StartupTest, ASecondInstanceFailsToStartAndTheFirstRunsOn) {
  auto first = StartOnline();
  ASSERT_TRUE(first);
  auto second = StartDaemon();
  ASSERT_TRUE(second);
  EXPECT_EQ(ExitCode(*second), 1) << ReadFileText(second->LogPath());
  const std::string failed = Record(*second, "start failed");
  EXPECT_NE(failed.find("level=ERROR"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"(bus name \"io.velmora.Vendaro.System\" already taken)"),
            std::string::npos)
      << failed;
  EXPECT_EQ(Messages(*second).back(), "start failed");
  auto root = Root();
  ASSERT_TRUE(root);
  EXPECT_EQ(Text(*root, kPing), "pong");
}

// The bus daemon goes away under the daemon: it logs the loss and ends, through its ordered
// shutdown, with a failure status, so that the service manager starts it afresh.
TEST_F(StartupTest, ALostSystemBusEndsTheDaemonWithAFailure) {
  auto daemon = StartOnline();
  ASSERT_TRUE(daemon);
  // The poller starts on its own thread once the daemon is online; its first record must be
  // in before the loss, or it may land after the shutdown record.
  ASSERT_TRUE(WaitForRecord(*daemon, "poller starting")) << ReadFileText(daemon->LogPath());
  bus_->Kill();
  EXPECT_EQ(ExitCode(*daemon), 1) << ReadFileText(daemon->LogPath());
  const std::string lost = Record(*daemon, "system bus connection lost");
  EXPECT_NE(lost.find("level=ERROR"), std::string::npos) << ReadFileText(daemon->LogPath());
  // The running operation's context ends at shutdown, so its failure may be logged last.
  auto messages = Messages(*daemon);
  if (!messages.empty() && messages.back() == "operation failed") messages.pop_back();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "shutting down") << ReadFileText(daemon->LogPath());
}

TEST_F(StartupTest, ACorruptStateDatabaseEndsStartUp) {
  WriteFile("/var/lib/velmora-vendaro/state.db", std::string(4096, 'x'));
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(ExitCode(*daemon), 1) << ReadFileText(daemon->LogPath());
  const std::string failed = Record(*daemon, "state db open");
  EXPECT_NE(failed.find("level=ERROR"), std::string::npos) << ReadFileText(daemon->LogPath());
  EXPECT_NE(failed.find("PRAGMA journal_mode=WAL"), std::string::npos) << failed;
  EXPECT_EQ(Messages(*daemon), (Texts{"starting vendaro-system", "state db open"}));
}

// Each settings file: the record it leads to, and the settings the daemon then serves.
TEST_F(StartupTest, SettingsFilesAndThePoller) {
  struct Case {
    const char* name;
    const char* file;
    const char* record;
    const char* level;
    const char* interval;  // of GetDaemonSettings
    bool auto_update;
  } cases[] = {
      {"broken file: defaults", "[poller\ninterval = \"1h\"\n", "daemon settings load failed",
       "WARN", "24h", false},
      {"wrong type: defaults, also for the valid keys",
       "[updates]\nauto = true\n[poller]\ninterval = 5\n", "daemon settings load failed", "WARN",
       "24h", false},
      {"valid file", "[poller]\ninterval = \"12h\"\n[updates]\nauto = true\n", "poller starting",
       "INFO", "12h", true},
      {"zero interval", "[poller]\ninterval = \"0s\"\n", "poller disabled", "INFO", "0s", false},
      {"interval that does not parse", "[poller]\ninterval = \"off\"\n", "poller disabled", "INFO",
       "off", false},
      {"invalid cron: the poller runs without it", "[updates]\nauto = true\ncron = \"@daily\"\n",
       "poller config invalid; running without poller", "WARN", "24h", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("/etc/velmora/vendaro/vendaro.toml", c.file);
    auto daemon = StartOnline();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(WaitForRecord(*daemon, c.record)) << ReadFileText(daemon->LogPath());
    EXPECT_NE(Record(*daemon, c.record).find(std::string("level=") + c.level), std::string::npos);
    auto root = Root();
    ASSERT_TRUE(root);
    auto settings = platform::ParseJson(Text(*root, kGetSettings));
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["poller"].value("interval", ""), c.interval);
    EXPECT_EQ((*settings)["updates"].value("auto", false), c.auto_update);
    ASSERT_EQ(kill(daemon->Pid(), SIGTERM), 0);
    EXPECT_EQ(ExitCode(*daemon), 0) << ReadFileText(daemon->LogPath());
    ASSERT_TRUE(bus_->WaitForNameGone("io.velmora.Vendaro.System"));
  }
}

// Settings changed over the bus: a schedule the poller could not take is refused before
// anything is saved; a valid one is saved and taken live.
TEST_F(StartupTest, SetDaemonSettingsRefusesAnInvalidSchedule) {
  // No backend tool on PATH: the check that the change sets off ends quickly.
  fs::create_directories(scratch_->Path() + "/empty");
  auto daemon = StartOnline({.env = {{"PATH", scratch_->Path() + "/empty"}}});
  ASSERT_TRUE(daemon);
  auto root = Root();
  ASSERT_TRUE(root);
  const Target set{"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System",
                   "io.velmora.Vendaro.System", "SetDaemonSettings"};
  struct Case {
    const char* json;
    const char* error;
  } refused[] = {
      {R"({"updates":{"cron":"@daily"}})",
       R"(parse cron "@daily": descriptors such as "@daily" are not accepted)"},
      {R"({"updates":{"cron":"0 25 * * *"}})", R"(parse cron "0 25 * * *": hour field)"},
      {R"({"poller":{"interval":"daily"}})",
       R"(parse poller interval "daily": time: invalid duration "daily")"},
  };
  for (const auto& c : refused) {
    auto r = root->Call(set, "s", Json::array({c.json}));
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_FALSE(r->ok) << c.json;
    EXPECT_EQ(r->error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_TRUE(r->message.starts_with(c.error)) << r->message;
    EXPECT_FALSE(fs::exists("/etc/velmora/vendaro/vendaro.toml")) << c.json;
  }
  Text(*root, set, "s", Json::array({R"({"updates":{"auto":true,"cron":"TZ=UTC 0 3 * * *"}})"}));
  EXPECT_NE(ReadFileText("/etc/velmora/vendaro/vendaro.toml").find("TZ=UTC 0 3 * * *"),
            std::string::npos);
  // Within the first 30 s a change starts the first check at once; it ends with the OS
  // check, which fails without an OS-image manager.
  ASSERT_TRUE(WaitForRecord(*daemon, "poller os check failed")) << ReadFileText(daemon->LogPath());
  EXPECT_FALSE(Record(*daemon, "poller refresh failed").empty());
}

// The temporary files of saves that a crash cut short are removed at start-up; other files
// beside them stay.
TEST_F(StartupTest, LeftoversOfInterruptedSavesAreRemovedAtStart) {
  const std::string dir = "/etc/velmora/vendaro/";
  const Texts leftovers = {dir + "vendaro.toml.tmp", dir + "priority.toml.tmp",
                           dir + "secrets/appimage-github-token.tmp",
                           "/etc/nixpkgs/config.nix.tmp"};
  for (const auto& path : leftovers) WriteFile(path, "half written");
  WriteFile(dir + "notes.tmp", "not ours");
  auto daemon = StartOnline();
  ASSERT_TRUE(daemon);
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(dir + "notes.tmp"));
  EXPECT_EQ(Count(*daemon, "leftover temporary file not removed"), 0);
}

// A schedule the poller cannot take that is already in the file blocks no other change and
// stays as it is; periodic checks that the file turns off start with a later valid interval,
// without a restart.
TEST_F(StartupTest, ABadScheduleInTheFileBlocksNoOtherChange) {
  WriteFile("/etc/velmora/vendaro/vendaro.toml",
            "[poller]\ninterval = \"0s\"\n[updates]\ncron = \"@daily\"\n");
  fs::create_directories(scratch_->Path() + "/empty");
  auto daemon = StartOnline({.env = {{"PATH", scratch_->Path() + "/empty"}}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForRecord(*daemon, "poller disabled")) << ReadFileText(daemon->LogPath());
  EXPECT_EQ(Count(*daemon, "poller config invalid; running without poller"), 1);
  auto root = Root();
  ASSERT_TRUE(root);
  const Target set{"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System",
                   "io.velmora.Vendaro.System", "SetDaemonSettings"};
  const Target accept{"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System",
                      "io.velmora.Vendaro.System", "AcceptNixLicense"};
  struct Case {
    Target target;
    const char* json;
    const char* error;  // empty: succeeds
  } cases[] = {
      {accept, R"(["foo"])", ""},
      {set, R"({"os":{"auto":true}})", ""},
      {set, R"({"updates":{"cron":"@weekly"}})", R"(parse cron "@weekly")"},
      {set, R"({"poller":{"interval":""}})", "poller interval must not be empty"},
      {set, R"({"poller":{"interval":"30s"}})", "poller interval must be at least 1m"},
      {set, R"({"poller":{"interval":"1h"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = root->Call(c.target, "s", Json::array({c.json}));
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->ok, std::string_view(c.error).empty()) << r->message;
    if (!r->ok) {
      EXPECT_TRUE(r->message.starts_with(c.error)) << r->message;
    }
  }
  const std::string file = ReadFileText("/etc/velmora/vendaro/vendaro.toml");
  EXPECT_NE(file.find("\"@daily\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"foo\""), std::string::npos) << file;
  EXPECT_NE(file.find("interval = \"1h\""), std::string::npos) << file;
  auto settings = platform::ParseJson(Text(*root, kGetSettings));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["os"].value("auto", false), true);
  // The poller built at start takes the change; with the cron text still invalid it runs no
  // checks, and says so once.
  ASSERT_TRUE(WaitForRecord(*daemon, "poller reloading settings"))
      << ReadFileText(daemon->LogPath());
  EXPECT_EQ(Count(*daemon, "poller config invalid; running without poller"), 1);
  EXPECT_EQ(Count(*daemon, "poller apply failed"), 0);
}

// An install whose tool is still running when SIGTERM comes: shutdown does not wait for it,
// the process ends cleanly while the operation's task still holds the facade, the table and
// the emitter, and the tool is ended with it.
TEST_F(StartupTest, ShutdownWithAnOperationStillRunning) {
  const std::string bin = scratch_->Path() + "/bin", started = scratch_->Path() + "/started",
                    release = scratch_->Path() + "/release";
  WriteFile(bin + "/flatpak",
            "#!/bin/sh\n"
            "case \" $* \" in *\" install \"*)\n"
            "  echo $$ > \"$FAKE_STARTED.part\"; mv \"$FAKE_STARTED.part\" \"$FAKE_STARTED\"\n"
            "  i=0; while [ ! -e \"$FAKE_RELEASE\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); "
            "done ;;\n"
            "esac\n"
            "exit 0\n");
  fs::permissions(bin + "/flatpak",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const char* path = std::getenv("PATH");
  auto daemon = StartOnline({.env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                     {"FAKE_STARTED", started},
                                     {"FAKE_RELEASE", release}}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForRecord(*daemon, "poller starting")) << ReadFileText(daemon->LogPath());
  auto root = Root();
  ASSERT_TRUE(root);
  const std::string op = Text(*root, kInstall, "ss", Json::array({"org.example.App", "flatpak"}));
  EXPECT_EQ(op.size(), 36u) << op;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(started); })) << ReadFileText(daemon->LogPath());

  const std::string tool = std::string(platform::TrimSpace(ReadFileText(started)));
  ASSERT_FALSE(tool.empty());
  // Gone, or a zombie that nobody has reaped yet.
  const auto tool_ended = [&] {
    const std::string stat = ReadFileText("/proc/" + tool + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close, 4) == ") Z ");
  };
  ASSERT_FALSE(tool_ended());

  ASSERT_EQ(kill(daemon->Pid(), SIGTERM), 0);
  EXPECT_EQ(ExitCode(*daemon), 0) << ReadFileText(daemon->LogPath());
  EXPECT_TRUE(WaitFor(tool_ended, kProcessBound)) << "the install's tool still runs";
  WriteFile(release, "");
  // The running operation's context ends at shutdown, so its failure may be logged last.
  auto messages = Messages(*daemon);
  if (!messages.empty() && messages.back() == "operation failed") messages.pop_back();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "shutting down") << ReadFileText(daemon->LogPath());
  EXPECT_EQ(ReadFileText(daemon->LogPath()).find("Sanitizer"), std::string::npos)
      << ReadFileText(daemon->LogPath());
}

// The desktop entries of the AppImage exports are published under /usr/local/share once at
// start and again after every operation, and the publisher's duplicates reach the facade; the
// catalog map's first refresh runs at start (and fails: the test has no network).
TEST_F(StartupTest, PublishesEntriesAtStartAndAfterOperations) {
  WriteFile("/var/lib/AppImages/exports/share/applications/org.example.Tool.desktop",
            "[Desktop Entry]\nType=Application\nName=Tool\nExec=sh %U\n");
  const std::string bin = scratch_->Path() + "/bin";
  WriteFile(bin + "/flatpak", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin + "/flatpak", fs::perms::owner_all);
  auto daemon = StartOnline({.env = {{"PATH", bin + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(daemon);
  const auto publishes = [&] { return Count(*daemon, "published desktop entries"); };
  ASSERT_TRUE(WaitFor([&] { return publishes() >= 1; })) << ReadFileText(daemon->LogPath());
  const std::string record = Record(*daemon, "published desktop entries");
  EXPECT_NE(record.find("dir=/usr/local/share count=1 "), std::string::npos) << record;
  const std::string entry = ReadFileText("/usr/local/share/applications/org.example.Tool.desktop");
  EXPECT_NE(entry.find("\nX-Velmora-Backend=appimage"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=/usr/bin/sh %U"), std::string::npos) << entry;
  auto root = Root();
  ASSERT_TRUE(root);
  const Target duplicates{"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System",
                          "io.velmora.Vendaro.System", "ListEntryDuplicates"};
  EXPECT_EQ(Text(*root, duplicates), "[]");
  EXPECT_TRUE(WaitForRecord(*daemon, "vendaro map refresh failed"))
      << ReadFileText(daemon->LogPath());

  // Whether the install succeeds or fails, its end publishes once more.
  const std::string op = Text(*root, kInstall, "ss", Json::array({"org.example.App", "flatpak"}));
  EXPECT_EQ(op.size(), 36u) << op;
  EXPECT_TRUE(WaitFor([&] { return publishes() >= 2; })) << ReadFileText(daemon->LogPath());
  ASSERT_EQ(kill(daemon->Pid(), SIGTERM), 0);
  EXPECT_EQ(ExitCode(*daemon), 0) << ReadFileText(daemon->LogPath());
}

}  // namespace
}  // namespace vendaro::tests
