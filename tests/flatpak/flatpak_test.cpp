// The Flatpak backend against the real flatpak tool, offline: a local file:// repository
// built by make-repo.sh, used by a user installation under XDG_DATA_HOME and by a system
// installation under FLATPAK_SYSTEM_DIR, both in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/platform/process/process.hpp"
#include "internal/platform/strings.hpp"
#include "internal/testkit/recording_emitter.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::flatpak {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using platform::Context;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto& Bg = testkit::Background;

// The temporary world: home, data directory (user installation), system installation and
// the repository. Built once for all tests of the program.
class World {
 public:
  static World& Get() {
    static World world;
    return world;
  }

  const fs::path& dir() const { return dir_; }
  std::string repo_url() const { return "file://" + (dir_ / "repo").string(); }
  fs::path user_base() const { return dir_ / "data" / "flatpak"; }

  // Builds or rebuilds the repository with the application in this version.
  void Export(const std::string& version, const std::string& branch = "stable") const {
    process::Command c;
    c.program = "/bin/sh";
    c.args = {script_.string(), dir_.string(), version, branch};
    c.stderr_mode = process::Stderr::kCapture;
    auto out = process::Output(Bg(), c);
    ASSERT_TRUE(out.has_value())
        << out.error().What() << "\n"
        << (platform::As<process::ExitStatus>(out.error())
                ? platform::As<process::ExitStatus>(out.error())->stderr_text
                : "");
  }

  // The tool's own answer, for checking what the backend did.
  std::string Tool(std::vector<std::string> args) const {
    process::Command c;
    c.program = "flatpak";
    c.args = std::move(args);
    auto out = process::Output(Bg(), c);
    return out.value_or("<failed: " + (out ? "" : out.error().What()) + ">");
  }

 private:
  World() {
    char tmpl[] = "/tmp/vendaro-flatpak-it-XXXXXX";
    dir_ = mkdtemp(tmpl);
    script_ = fs::absolute("make-repo.sh");
    fs::create_directories(dir_ / "home");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("FLATPAK_SYSTEM_DIR", (dir_ / "system").c_str(), 1);
    setenv("TMPDIR", dir_.c_str(), 1);
    unsetenv("FLATPAK_USER_DIR");
    Export("1.0");
    for (const char* scope : {"--user", "--system"}) {
      process::Command c;
      c.program = "flatpak";
      c.args = {scope, "remote-add", "--no-gpg-verify", "test", repo_url()};
      EXPECT_TRUE(process::Run(Bg(), c).has_value());
    }
  }

  ~World() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path script_;
};

struct RealStateGuard {
  // The machine's own installation must never be touched.
  static std::optional<int64_t> MTime(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  std::optional<int64_t> before = MTime("/var/lib/flatpak");
  std::optional<int64_t> before_repo = MTime("/var/lib/flatpak/repo");
  ~RealStateGuard() {
    EXPECT_EQ(MTime("/var/lib/flatpak"), before);
    EXPECT_EQ(MTime("/var/lib/flatpak/repo"), before_repo);
  }
};

TEST(FlatpakUserInstallationTest, SearchInstallListUpdateAddonsUninstallClean) {
  RealStateGuard guard;
  World& w = World::Get();
  auto emitter = std::make_shared<testkit::RecordingEmitter>();
  auto index = appstream::NewFlatpakIndex("user");
  auto a = New("user", emitter, index, nullptr);

  const auto info = a->Info(Bg());
  EXPECT_TRUE(info.Available);
  EXPECT_FALSE(info.Version.empty());
  EXPECT_FALSE(info.Version.starts_with("Flatpak"));

  // The catalogue arrives with the appstream update; the index reloads after it.
  ASSERT_TRUE(a->Refresh(Bg()).has_value());
  ASSERT_TRUE(index->Lookup("org.test.App").has_value());

  auto repos = a->ListRepositories(Bg());
  ASSERT_TRUE(repos.has_value());
  ASSERT_THAT(*repos, Contains(::testing::Field(&api::Repository::ID, "test")));
  for (const auto& r : *repos) {
    if (r.ID == "test") {
      EXPECT_EQ(r.URL, w.repo_url());
    }
  }

  auto hits = a->Search(Bg(), "test");
  ASSERT_TRUE(hits.has_value());
  auto app_hit = std::find_if(hits->begin(), hits->end(),
                              [](const auto& h) { return h.ID == "org.test.App"; });
  ASSERT_NE(app_hit, hits->end());
  EXPECT_EQ(app_hit->Name, "Test App");
  EXPECT_EQ(app_hit->Summary, "A test application");
  EXPECT_EQ(app_hit->Source, "test");
  EXPECT_EQ(app_hit->Homepage, "https://example.org/test-app");
  EXPECT_EQ(app_hit->AddonCount, 1);
  EXPECT_THAT(a->Search(Bg(), "nothing-like-this").value(), ::testing::IsEmpty());

  // Install: the remote comes from the catalogue; progress lines arrive under the id.
  ASSERT_TRUE(a->Install(Bg(), "op-install", "org.test.App").has_value());
  EXPECT_FALSE(emitter->SignalsFor("op-install").empty());
  EXPECT_THAT(w.Tool({"--user", "list", "--app", "--columns=application"}),
              HasSubstr("org.test.App"));

  auto installed = a->ListInstalled(Bg());
  ASSERT_TRUE(installed.has_value());
  ASSERT_EQ(installed->size(), 1u);
  const auto& p = (*installed)[0];
  EXPECT_EQ(p.ID, "org.test.App");
  EXPECT_EQ(p.Name, "Test App");
  EXPECT_EQ(p.Version, "1.0");
  EXPECT_EQ(p.Scope, "user");
  EXPECT_GT(p.InstalledSize, 0);
  EXPECT_THAT(p.DesktopIDs, ElementsAre("org.test.App.desktop"));
  // The catalogue's cached icon is already a local file, so it stays.
  EXPECT_EQ(p.IconURL, "file://" + (w.user_base() / "appstream/test/x86_64/active/icons/64x64/"
                                                    "org.test.App.png")
                                       .string());
  EXPECT_EQ(p.AddonCount, 1);
  EXPECT_EQ(p.CompatibleAddonCount, 1);

  auto details = a->GetDetails(Bg(), "org.test.App");
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->Version, "1.0");
  EXPECT_EQ(details->License, "MIT");
  EXPECT_GT(details->InstalledSize, 0);
  EXPECT_EQ(details->CompatibleAddonCount, 1);

  // Add-ons: the extension point accepts 1.0 and 2.0, the greater branch is offered.
  auto addons = a->ListAddons(Bg(), "org.test.App");
  ASSERT_TRUE(addons.has_value());
  ASSERT_EQ(addons->size(), 1u);
  EXPECT_EQ((*addons)[0].ID, "org.test.App.Plugin.Foo/x86_64/2.0");
  EXPECT_EQ((*addons)[0].Name, "Foo Plugin");
  EXPECT_FALSE((*addons)[0].Installed);
  ASSERT_TRUE(a->Install(Bg(), "op-addon", (*addons)[0].ID).has_value());
  EXPECT_TRUE(a->ListAddons(Bg(), "org.test.App").value()[0].Installed);
  EXPECT_THAT(w.Tool({"--user", "list", "--columns=application,branch"}),
              HasSubstr("org.test.App.Plugin.Foo\t2.0"));

  // A new version in the repository: seen as an update, then applied.
  EXPECT_THAT(a->CheckUpdates(Bg()).value(), ::testing::IsEmpty());
  w.Export("2.0");
  auto updates = a->CheckUpdates(Bg());
  ASSERT_TRUE(updates.has_value());
  ASSERT_THAT(*updates, Contains(::testing::Field(&api::UpdateInfo::PackageID, "org.test.App")));
  ASSERT_TRUE(a->ApplyUpdate(Bg(), "op-update", "org.test.App").has_value());
  EXPECT_EQ(a->ListInstalled(Bg()).value()[0].Version, "2.0");
  EXPECT_THAT(a->CheckUpdates(Bg()).value(), ::testing::IsEmpty());

  // Reinstall deploys anew (a marker in the deployment is gone; "Skipping: already
  // installed" would keep it) and keeps the origin.
  const fs::path marker = w.user_base() / "app/org.test.App/x86_64/stable/active/vendaro-marker";
  std::ofstream(marker) << "old deployment";
  ASSERT_TRUE(fs::exists(marker));
  ASSERT_TRUE(a->Reinstall(Bg(), "op-reinstall", "org.test.App").has_value());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(w.user_base() / "app/org.test.App/x86_64/stable/active/metadata"));
  EXPECT_EQ(a->ListInstalled(Bg()).value()[0].Version, "2.0");
  EXPECT_EQ(platform::TrimSpace(w.Tool({"--user", "info", "--show-origin", "org.test.App"})),
            "test");

  // The id "--all" is refused; nothing is removed.
  EXPECT_FALSE(a->Uninstall(Bg(), "op-all", "--all").has_value());
  EXPECT_THAT(w.Tool({"--user", "list", "--app", "--columns=application"}),
              HasSubstr("org.test.App"));

  // Uninstall both, then clean away the runtime nothing needs any more.
  ASSERT_TRUE(
      a->UninstallBatch(Bg(), "op-remove", {"org.test.App.Plugin.Foo/x86_64/2.0", "org.test.App"})
          .has_value());
  EXPECT_THAT(a->ListInstalled(Bg()).value(), ::testing::IsEmpty());
  EXPECT_THAT(w.Tool({"--user", "list", "--columns=application"}), HasSubstr("org.test.Platform"));
  ASSERT_TRUE(a->Clean(Bg()).has_value());
  EXPECT_EQ(platform::TrimSpace(w.Tool({"--user", "list", "--columns=application"})), "");
}

TEST(FlatpakUserInstallationTest, RepositoriesAndFlatpakref) {
  RealStateGuard guard;
  World& w = World::Get();
  auto a = New("user", nullptr, nullptr, nullptr);

  // The tool refuses to add an unsigned repository unless told so; its error comes back
  // unchanged.
  auto unsigned_add = a->AddRepository(Bg(), "third", w.repo_url());
  ASSERT_FALSE(unsigned_add.has_value());
  EXPECT_THAT(unsigned_add.error().What(), ::testing::StartsWith("exit status 1: error: "));
  EXPECT_THAT(unsigned_add.error().What(), HasSubstr("GPG"));

  process::Command add;
  add.program = "flatpak";
  add.args = {"--user", "remote-add", "--no-gpg-verify", "second", w.repo_url()};
  ASSERT_TRUE(process::Run(Bg(), add).has_value());
  ASSERT_TRUE(a->AddRepository(Bg(), "second", w.repo_url()).has_value());  // --if-not-exists
  EXPECT_THAT(w.Tool({"--user", "remotes", "--columns=name"}), HasSubstr("second"));
  ASSERT_TRUE(a->RemoveRepository(Bg(), "second").has_value());
  EXPECT_THAT(w.Tool({"--user", "remotes", "--columns=name"}), ::testing::Not(HasSubstr("second")));
  EXPECT_FALSE(a->RemoveRepository(Bg(), "second").has_value());

  const std::string ref = "[Flatpak Ref]\nName=org.test.App\nBranch=stable\nUrl=" + w.repo_url() +
                          "\nIsRuntime=false\n";
  auto st = a->InstallFlatpakref(Bg(), "op-ref", ref);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_THAT(w.Tool({"--user", "list", "--app", "--columns=application"}),
              HasSubstr("org.test.App"));
  for (const auto& e : fs::directory_iterator(w.dir())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".flatpakref")) << e.path();
  }
  ASSERT_TRUE(a->Uninstall(Bg(), "op-un", "org.test.App").has_value());
  ASSERT_TRUE(a->Clean(Bg()).has_value());
}

TEST(FlatpakSystemInstallationTest, InstallListUninstall) {
  RealStateGuard guard;
  World& w = World::Get();
  // The index of the system scope reads the machine's installation, so none is used here.
  auto a = New("system", nullptr, nullptr, nullptr);
  ASSERT_TRUE(a->Install(Bg(), "op", "org.test.App").has_value());
  EXPECT_TRUE(fs::exists(w.dir() / "system" / "app" / "org.test.App"));
  auto installed = a->ListInstalled(Bg());
  ASSERT_TRUE(installed.has_value());
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ((*installed)[0].ID, "org.test.App");
  EXPECT_EQ((*installed)[0].Scope, "system");
  ASSERT_TRUE(a->Uninstall(Bg(), "op2", "org.test.App").has_value());
  EXPECT_EQ(platform::TrimSpace(w.Tool({"--system", "list", "--app", "--columns=application"})),
            "");
}

// Sets environment variables for the scope of one test.
class EnvGuard {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A German locale of the test's own (localedef into a LOCPATH directory), or none.
std::optional<std::string> GermanLocale(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  process::Command c;
  c.program = "localedef";
  c.args = {"-i", "de_DE", "-f", "UTF-8", (dir / "de_DE.UTF-8").string()};
  if (!process::Run(Bg(), c)) return std::nullopt;
  return dir.string();
}

// The daemon in a German locale, set the usual way (LANG) or forced (LC_ALL): the tool
// answers in German to people, and in the fixed locale to the backend.
TEST(FlatpakFailureRoadsTest, GermanLocale) {
  RealStateGuard guard;
  World& w = World::Get();
  const auto locpath = GermanLocale(w.dir() / "locales");
  if (!locpath) GTEST_SKIP() << "localedef cannot generate de_DE.UTF-8 (package locales missing)";
  using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
  const std::pair<const char*, Env> cases[] = {
      {"LANG", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", {}}, {"LC_MESSAGES", {}}, {"LANGUAGE", {}}}},
      {"LC_ALL", {{"LC_ALL", "de_DE.UTF-8"}, {"LANGUAGE", "de"}}},
  };
  for (const auto& [name, vars] : cases) {
    SCOPED_TRACE(name);
    EnvGuard env;
    env.Set("LOCPATH", *locpath);
    for (const auto& [var, value] : vars) env.Set(var, value);
    auto a = New("user", nullptr, nullptr, nullptr);
    ASSERT_TRUE(a->Install(Bg(), "op", "org.test.App").has_value());
    // The tool itself answers in German here.
    const std::string german = w.Tool({"--user", "info", "org.test.App"});
    if (german.find("Installiert") == std::string::npos) {
      GTEST_SKIP() << "flatpak answers without German texts here:\n" << german;
    }
    auto installed = a->ListInstalled(Bg());
    ASSERT_TRUE(installed.has_value()) << installed.error().What();
    ASSERT_EQ(installed->size(), 1u);
    auto details = a->GetDetails(Bg(), "org.test.App");
    ASSERT_TRUE(details.has_value()) << details.error().What();
    // "Lizenz: MIT" would not be read as the licence.
    EXPECT_EQ(details->License, "MIT");
    // "Installiert: 5,1 KB" would read as no size at all.
    EXPECT_GT(details->InstalledSize, 0);
    EXPECT_EQ(installed->at(0).InstalledSize, details->InstalledSize);
    ASSERT_TRUE(a->Uninstall(Bg(), "op2", "org.test.App").has_value());
  }
}

// A remote whose repository has gone: the update check still reports the working remote's
// updates, and a reinstall from the gone one leaves the application installed.
TEST(FlatpakFailureRoadsTest, BrokenRemoteAndOfflineReinstall) {
  RealStateGuard guard;
  World& w = World::Get();
  // A copy of the repository behind a remote of its own, which then stops answering.
  fs::copy(w.dir() / "repo", w.dir() / "mirror", fs::copy_options::recursive);
  process::Command add;
  add.program = "flatpak";
  add.args = {"--user", "remote-add", "--no-gpg-verify", "mirror",
              "file://" + (w.dir() / "mirror").string()};
  ASSERT_TRUE(process::Run(Bg(), add).has_value());
  auto a = New("user", nullptr, nullptr, nullptr);
  for (const auto& [remote, ref] :
       {std::pair{"test", "org.test.App"}, {"mirror", "org.test.App.Plugin.Foo//1.0"}}) {
    process::Command install;
    install.program = "flatpak";
    install.args = {"--user", "install", "-y", "--noninteractive", remote, ref};
    ASSERT_TRUE(process::Run(Bg(), install).has_value()) << ref;
  }
  fs::rename(w.dir() / "mirror", w.dir() / "mirror-gone");

  w.Export("3.0");
  auto updates = a->CheckUpdates(Bg());
  ASSERT_TRUE(updates.has_value()) << updates.error().What();
  EXPECT_THAT(*updates, Contains(::testing::Field(&api::UpdateInfo::PackageID, "org.test.App")));

  auto st = a->Reinstall(Bg(), "op-re", "org.test.App.Plugin.Foo//1.0");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(w.Tool({"--user", "list", "--columns=application,branch"}),
              HasSubstr("org.test.App.Plugin.Foo\t1.0"));
  ASSERT_TRUE(a->UninstallBatch(Bg(), "op-un", {"org.test.App.Plugin.Foo//1.0", "org.test.App"})
                  .has_value());
  ASSERT_TRUE(a->Clean(Bg()).has_value());
}

// The application in two branches: a bare id names neither, so the backend says which exist
// (the tool would ask, answer its own question with 0 and fail with "No ref chosen").
TEST(FlatpakFailureRoadsTest, AppInTwoBranches) {
  RealStateGuard guard;
  World& w = World::Get();
  w.Export("1.0", "10.0");
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);
  ASSERT_TRUE(a->Refresh(Bg()).has_value());
  auto offered = a->Install(Bg(), "op", "org.test.App");
  ASSERT_FALSE(offered.has_value());
  EXPECT_EQ(offered.error().What(),
            "flatpak: \"org.test.App\" is offered in several branches (10.0, stable); name one as "
            "org.test.App//stable");
  EXPECT_EQ(platform::TrimSpace(w.Tool({"--user", "list", "--app", "--columns=application"})), "");
  for (const char* ref : {"org.test.App//stable", "org.test.App//10.0"}) {
    ASSERT_TRUE(a->Install(Bg(), "op", ref).has_value()) << ref;
  }
  const std::string want =
      "flatpak: \"org.test.App\" is installed in several branches (10.0, stable); name one as "
      "org.test.App//stable";
  auto un = a->Uninstall(Bg(), "op", "org.test.App");
  ASSERT_FALSE(un.has_value());
  EXPECT_EQ(un.error().What(), want);
  auto details = a->GetDetails(Bg(), "org.test.App");
  ASSERT_FALSE(details.has_value());
  EXPECT_EQ(details.error().What(), want);
  ASSERT_TRUE(
      a->UninstallBatch(Bg(), "op", {"org.test.App//stable", "org.test.App//10.0"}).has_value());
  ASSERT_TRUE(a->Clean(Bg()).has_value());
}

}  // namespace
}  // namespace vendaro::flatpak
