/*
 * Tests the configuration loaders and writers against files in the fixture's temporary tree. Load
 * cases compare the JSON of the loaded record with the defaults changed by each case's function,
 * and check the expected error fragment. Save cases check the exact text and modes of the written
 * file, and check that refused settings leave the old file and no temporary file. The path test
 * changes XDG_CONFIG_HOME and HOME and restores them afterwards.
 */
#include "internal/adapter/config/daemon.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <optional>

#include "internal/adapter/config/appimage.hpp"
#include "internal/adapter/config/config_test_support.hpp"

namespace vendaro::config {
namespace {

using ::testing::HasSubstr;

// The exact text that saving DefaultDaemonSettings gives: every table header appears even when its
// table is empty, and there is no cron or url line because those defaults are empty.
constexpr char kDefaultFile[] = R"([poller]
interval = "24h"
notify = true

[updates]
auto = false

[os]
check = true
auto = false

[backend]

[backend.nix]
allow-unfree = false
allow-broken = false
allow-insecure = false
accept-license = []
show-developer-packages = false
keep-history-days = 0

[backend.brew]
no-auto-update = true
no-analytics = true
no-install-cleanup = true

[backend.appimage]

[sources]
disabled = ["snap"]

[vendaromap]
)";

TEST_F(ConfigTest, DaemonSettingsLoadOverlaysFilesKeyByKey) {
  const std::string sys = R"([poller]
interval = "1h"
[updates]
auto = true
[backend.nix]
accept-license = ["vscode"]
keep-history-days = 30
)";
  // The user file sets an empty interval, which keeps the system's "1h", and turns auto back to
  // false. It also carries unknown keys and tables, which loading skips without error.
  const std::string user = R"([poller]
interval = ""
colour = "red"
[updates]
auto = false
cron = "0 3 * * *"
[extra]
anything = 1
)";
  struct Case {
    std::string name;
    std::optional<std::string> system_file, user_file;
    api::Scope scope;
    std::function<void(api::DaemonSettings&)> want;  // applied to the defaults
    std::string error;                               // a fragment of the error, or empty
    bool user_broken = false;                        // the error names the user's file
  } cases[] = {
      {"no files, system", {}, {}, "system", [](auto&) {}, ""},
      {"no files, user", {}, {}, "user", [](auto&) {}, ""},
      {"empty disabled list enables every source",
       "[sources]\ndisabled = []\n",
       {},
       "system",
       [](auto& s) { s.Sources.Disabled = std::vector<api::Backend>{}; },
       ""},
      {"empty interval and cron keep the value below",
       "[poller]\ninterval = \"\"\nnotify = false\n[updates]\ncron = \"\"\n",
       {},
       "system",
       [](auto& s) { s.Poller.Notify = false; },
       ""},
      {"user file over system file", sys, user, "user",
       [](auto& s) {
         // In the user scope the result has the system's interval, licences and history days, the
         // user's cron, and Auto back at its default because the user file sets it to false.
         s.Poller.Interval = "1h";
         s.Updates.Cron = "0 3 * * *";
         s.Backend.Nix.AcceptLicense = {"vscode"};
         s.Backend.Nix.KeepHistoryDays = 30;
       },
       ""},
      {"system daemon never reads the user file", sys, user, "system",
       [](auto& s) {
         // In the system scope the user file is not read, so Auto keeps the system's true and no
         // cron is set.
         s.Poller.Interval = "1h";
         s.Updates.Auto = true;
         s.Backend.Nix.AcceptLicense = {"vscode"};
         s.Backend.Nix.KeepHistoryDays = 30;
       },
       ""},
      {"wrong type in the system file: nothing applied, user file unread",
       "[os]\nauto = true\n[poller]\ninterval = 5\n", "[os]\ncheck = false\n", "user", [](auto&) {},
       "toml: poller.interval: expected string, found integer"},
      {"wrong type in the user file: the system file stays", sys,
       "[updates]\nauto = false\n[backend]\nnix = \"yes\"\n", "user",
       [](auto& s) {
         // The system file was applied in full before the user file failed, so its values stay and
         // the user's auto = false is dropped.
         s.Poller.Interval = "1h";
         s.Updates.Auto = true;
         s.Backend.Nix.AcceptLicense = {"vscode"};
         s.Backend.Nix.KeepHistoryDays = 30;
       },
       "toml: backend.nix: expected table, found string", true},
      {"list of the wrong element type",
       "[sources]\ndisabled = [1]\n",
       {},
       "system",
       [](auto&) {},
       "expected array of strings"},
      {"bad syntax", "[poller\n", {}, "system", [](auto&) {}, "toml: line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are wiped before each case so that files from an earlier case do not leak into
    // the next.
    ASSERT_TRUE(platform::fs::RemoveAll(At("etc")));
    ASSERT_TRUE(platform::fs::RemoveAll(At("home")));
    if (c.system_file) Put(System("vendaro.toml"), *c.system_file);
    if (c.user_file) Put(User("vendaro.toml"), *c.user_file);

    auto loaded = LoadDaemonSettings(c.scope, dirs_);
    auto want = api::DefaultDaemonSettings();
    c.want(want);
    // Comparing JSON encodings checks every field at once, including the fields the case did not
    // change.
    EXPECT_EQ(JsonOf(loaded.value), JsonOf(want));
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.status) << loaded.status.error().What();
    } else {
      ASSERT_FALSE(loaded.status);
      // The error must name the file that broke; in three of the four failing cases that is the
      // system file.
      const std::string file = c.user_broken ? User("vendaro.toml") : System("vendaro.toml");
      EXPECT_THAT(loaded.status.error().What(), HasSubstr("parse " + file + ": "));
      EXPECT_THAT(loaded.status.error().What(), HasSubstr(c.error));
    }
  }
}

TEST_F(ConfigTest, DaemonSettingsAreSavedInKeyOrderWithTheirModes) {
  // A strict umask during the save shows that the 0644 and 0755 modes are set explicitly and not
  // taken from the umask.
  const mode_t old = ::umask(077);
  DaemonSettingsStore store(dirs_);
  ASSERT_TRUE(store.Save("system", api::DefaultDaemonSettings()));
  ::umask(old);
  EXPECT_EQ(Read(System("vendaro.toml")), kDefaultFile);
  EXPECT_EQ(ModeOf(System("vendaro.toml")), 0644u);
  EXPECT_EQ(ModeOf(dirs_.system), 0755u);
  EXPECT_EQ(ModeOf(At("etc/velmora")), 0755u);
  EXPECT_FALSE(Exists(System("vendaro.toml.tmp")));

  auto s = api::DefaultDaemonSettings();
  s.Poller.Notify = false;
  s.Updates.Cron = "*/5 * * * *";
  s.OS.Check = false;
  s.OS.Auto = true;
  s.Backend.Nix.AcceptLicense = {"a", "b \"q\""};
  s.Backend.AppImage.HasGitHubToken = true;
  s.Sources.Disabled.reset();
  s.VendaroMap.URL = "https://map.example/v1";
  ASSERT_TRUE(store.Save("user", s));
  const std::string text = Read(User("vendaro.toml"));
  EXPECT_THAT(text, HasSubstr("[updates]\nauto = false\ncron = \"*/5 * * * *\"\n"));
  // Quotes inside a licence name come out escaped with backslashes in the TOML string.
  EXPECT_THAT(text, HasSubstr("accept-license = [\"a\", \"b \\\"q\\\"\"]\n"));
  EXPECT_THAT(text, HasSubstr("[sources]\ndisabled = []\n"));
  EXPECT_THAT(text, HasSubstr("[vendaromap]\nurl = \"https://map.example/v1\"\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("token")));

  auto loaded = LoadDaemonSettings("user", dirs_);
  ASSERT_TRUE(loaded.status);
  // The expected record is adjusted for the two fields the file does not carry as they were set:
  // the token flag and the absent disabled list.
  s.Backend.AppImage.HasGitHubToken = false;  // never part of the file
  s.Sources.Disabled = std::vector<api::Backend>{};
  EXPECT_EQ(JsonOf(loaded.value), JsonOf(s));
}

TEST_F(ConfigTest, ASettingTomlCannotHoldFailsTheSaveAndKeepsTheFile) {
  ASSERT_TRUE(SaveDaemonSettings("system", api::DefaultDaemonSettings(), dirs_));
  auto s = api::DefaultDaemonSettings();
  // A cron value TOML cannot hold must fail at encoding, and the file from the first save must
  // stay unchanged.
  s.Updates.Cron = "\xff\xfe";
  const auto st = SaveDaemonSettings("system", s, dirs_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("marshal daemon settings: "));
  EXPECT_EQ(Read(System("vendaro.toml")), kDefaultFile);
}

// What is saved loads at the next start: settings beyond what the reader takes are refused
// before anything is written, and the file in place stays as it was.
TEST_F(ConfigTest, SettingsTheReaderWouldRefuseAreNeverSaved) {
  ASSERT_TRUE(SaveDaemonSettings("system", api::DefaultDaemonSettings(), dirs_));
  const struct {
    const char* name;
    std::function<void(api::DaemonSettings&)> change;
    const char* error;
  } cases[] = {
      {"a licence name of 2 MiB",
       [](api::DaemonSettings& s) { s.Backend.Nix.AcceptLicense = {std::string(2 << 20, 'a')}; },
       "accept-license name \"aaa"},
      {"too many licences",
       [](api::DaemonSettings& s) {
         // One name past kMaxAcceptedLicenses; the expected message gives 1025 names, so that
         // bound is 1024.
         s.Backend.Nix.AcceptLicense =
             std::vector<std::string>(api::kMaxAcceptedLicenses + 1, "vscode");
       },
       "accept-license holds 1025 names"},
      {"a catalog-map address of 2 MiB",
       [](api::DaemonSettings& s) { s.VendaroMap.URL = "https://" + std::string(2 << 20, 'a'); },
       "settings are "},
  };
  const std::string path = System("vendaro.toml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = api::DefaultDaemonSettings();
    c.change(s);
    const auto st = SaveDaemonSettings("system", s, dirs_);
    ASSERT_FALSE(st);
    // The message must begin with "write <path>: " and the reason, and must stay under 1000 bytes,
    // so a 2 MiB value is not echoed in full.
    EXPECT_TRUE(st.error().What().starts_with("write " + path + ": " + c.error))
        << st.error().What().substr(0, 200);
    EXPECT_LT(st.error().What().size(), 1000u);
    EXPECT_EQ(Read(path), kDefaultFile);
    // No temporary file is left, because the refusal comes before anything is written.
    EXPECT_FALSE(Exists(path + ".tmp"));
  }
  // The most the bounds allow is saved and loads again.
  auto most = api::DefaultDaemonSettings();
  // The largest list the bounds allow is kMaxAcceptedLicenses names, each kMaxLicenseNameBytes
  // long; it must save and load back unchanged.
  most.Backend.Nix.AcceptLicense = std::vector<std::string>(
      api::kMaxAcceptedLicenses, std::string(api::kMaxLicenseNameBytes, 'a'));
  ASSERT_TRUE(SaveDaemonSettings("system", most, dirs_));
  auto loaded = LoadDaemonSettings("system", dirs_);
  ASSERT_TRUE(loaded.status) << loaded.status.error().What();
  EXPECT_EQ(loaded.value.Backend.Nix.AcceptLicense, most.Backend.Nix.AcceptLicense);
}

TEST_F(ConfigTest, AppImageSettingsOverlay) {
  // In the second case the user's versions_kept = 0 is ignored as not positive, so the system's 5
  // stays while the user's conflict replaces the default. In the wrong-type case neither key of
  // that file is applied, and the load fails.
  struct Case {
    std::string name;
    std::optional<std::string> system_file, user_file;
    api::AppImageSettings want;
    bool ok;
  } cases[] = {
      {"defaults", {}, {}, {"", 2, "error"}, true},
      {"system then user",
       "storage_dir = \"/srv/apps\"\nversions_kept = 5\n",
       "versions_kept = 0\nconflict = \"sideways\"\n",
       {"/srv/apps", 5, "sideways"},
       true},
      {"non-positive versions kept", "versions_kept = -1\n", {}, {"", 2, "error"}, true},
      {"wrong type",
       "conflict = \"replace\"\nversions_kept = \"3\"\n",
       {},
       {"", 2, "error"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::fs::RemoveAll(At("etc")));
    ASSERT_TRUE(platform::fs::RemoveAll(At("home")));
    if (c.system_file) Put(System("appimage.toml"), *c.system_file);
    if (c.user_file) Put(User("appimage.toml"), *c.user_file);
    const auto loaded = LoadAppImageSettings("user", dirs_);
    EXPECT_EQ(loaded.value.StorageDir, c.want.StorageDir);
    EXPECT_EQ(loaded.value.VersionsKept, c.want.VersionsKept);
    EXPECT_EQ(loaded.value.Conflict, c.want.Conflict);
    EXPECT_EQ(bool(loaded.status), c.ok);
  }
}

TEST(ConfigPathsTest, UserPathsFollowTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/velmora/vendaro/vendaro.toml"},
      {"", "/home/u", "/home/u/.config/velmora/vendaro/vendaro.toml"},
      {"", "", "!home dir: $HOME is not defined"},
  };
  // HOME is saved here and restored afterwards, because the cases overwrite it for the whole
  // process.
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  for (const auto& c : cases) {
    ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    ::setenv("HOME", c.home, 1);
    // An empty XDG_CONFIG_HOME falls back to HOME/.config; with both empty, the user path fails
    // with the $HOME error.
    const auto got = DaemonSettingsPath("user");
    EXPECT_EQ(got ? *got : "!" + got.error().What(), c.want);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  home ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
  EXPECT_EQ(DaemonSettingsPath("system").value(), "/etc/velmora/vendaro/vendaro.toml");
  // Any scope other than "user" resolves to the system path, as "other" shows.
  EXPECT_EQ(DaemonSettingsPath("other").value(), "/etc/velmora/vendaro/vendaro.toml");
}

}  // namespace
}  // namespace vendaro::config
