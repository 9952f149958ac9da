/*
 * Tests the nix adapter's profile helpers: names and versions read from store paths, display
 * names, flake attribute prefixes and revisions, library and developer checks, the "nix profile
 * list --json" parser, and the directory scans behind ProfileRoots and WatchDirs. Most tests feed
 * tables of inputs straight to pure functions. The ProfileDirs fixture gives each test a temporary
 * tree and restores XDG_STATE_HOME afterwards, so pointing the lookups at that tree does not leak
 * into later tests.
 */
#include "internal/adapter/nix/profiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/testkit/hostile_json.hpp"

namespace vendaro::nix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 32 characters, the length of a store hash, so Store builds "/nix/store/<hash>-<name>" paths and
// the cases only vary the part after the dash.
const std::string kHash(32, 'a');
std::string Store(const std::string& name) { return "/nix/store/" + kHash + "-" + name; }

// Each case is a path, the id given to parseStorePathVersion, and the expected name and version.
// The version need not follow the id: "python3.12-requests-2.31.0" with id
// "python3Packages.requests" gives "2.31.0". A trailing slash is ignored.
TEST(StorePaths, NamesAndVersions) {
  struct Case {
    std::string path, id, name, version;
  };
  const std::vector<Case> cases = {
      {Store("hello-2.12.1"), "hello", "hello", "2.12.1"},
      {Store("hello"), "hello", "hello", ""},
      {"/nix/store/" + std::string(32, 'a'), "x", "", ""},  // 32 bytes: no name part
      {"/nix/store/" + kHash + "x", "x", "", ""},           // 33 bytes
      {Store("python3.12-requests-2.31.0"), "python3Packages.requests", "python3.12-requests",
       "2.31.0"},
      {Store("firefox-unwrapped-130.0"), "firefox-unwrapped", "firefox-unwrapped", "130.0"},
      {Store("foo-"), "foo", "foo-", ""},  // id and dash, empty rest
      {Store("7zip-24.08"), "", "7zip", "24.08"},
      {"", "x", "", ""},
      {kHash + "-bare-1.0", "", "bare", "1.0"},                   // no directory part
      {Store("hello-2.12.1") + "/", "hello", "hello", "2.12.1"},  // trailing slash
      {"/", "x", "", ""},
  };
  // Streaming the path and id names the failing case, since the loop itself reports no index.
  for (const auto& c : cases) {
    EXPECT_EQ(parseStorePathName(c.path), c.name) << c.path;
    EXPECT_EQ(parseStorePathVersion(c.path, c.id), c.version) << c.path << " " << c.id;
  }
}

// An output id such as "openssl.dev" whose store path ends in "-dev" gets the output in
// parentheses. An empty base name after the hash, or no store path at all, keeps the element's own
// name.
TEST(StorePaths, DisplayName) {
  profileElement out{
      .name = "openssl", .id = "openssl.dev", .storePath = Store("openssl-3.0.14-dev")};
  EXPECT_EQ(displayName(out), "openssl (dev)");
  profileElement plain{.name = "hello", .id = "hello", .storePath = Store("hello-2.12.1")};
  EXPECT_EQ(displayName(plain), "hello");
  profileElement short_base{.name = "key", .id = "hello", .storePath = "/nix/store/" + kHash + "-"};
  EXPECT_EQ(displayName(short_base), "key");
  profileElement nested{.name = "k", .id = "python3Packages.rich", .storePath = ""};
  EXPECT_EQ(displayName(nested), "k");
}

// Only an exact "legacyPackages." or "packages." first component and the system after it are
// dropped. When nothing follows the system, only the first component goes.
TEST(Attributes, PrefixesRevisionsAndFilters) {
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"legacyPackages.x86_64-linux.hello", "hello"},
      {"packages.aarch64-linux.python312Packages.requests", "python312Packages.requests"},
      {"legacyPackages.x86_64-linux", "x86_64-linux"},
      {"hello", "hello"},
      {"legacyPackagesX.y", "legacyPackagesX.y"},
  };
  for (const auto& [in, want] : strip) EXPECT_EQ(stripLegacyPrefix(in), want) << in;

  // Revisions come only from github references, as the third path part with any "?" query cut off.
  const std::vector<std::pair<std::string, std::string>> revs = {
      {"github:NixOS/nixpkgs/abc123", "abc123"},
      {"github:NixOS/nixpkgs/abc123?narHash=sha256-x/y", "abc123"},
      {"flake:nixpkgs", ""},
      {"path:/nix/store/x/", ""},
  };
  for (const auto& [in, want] : revs) EXPECT_EQ(extractRev(in), want) << in;

  EXPECT_EQ(metaAttr("openssl.dev"), "openssl");
  EXPECT_EQ(metaAttr("python3Packages.requests"), "python3Packages.requests");
  EXPECT_EQ(metaAttr("hello"), "hello");

  // Package-set members are libraries, also behind a legacy prefix, but a bare set name is not.
  // Developer packages are the libraries plus the ".dev" and ".man" outputs, not ".out".
  struct Lib {
    std::string attr;
    bool library, dev;
  };
  const std::vector<Lib> libs = {
      {"haskellPackages.pandoc", true, true},
      {"legacyPackages.x86_64-linux.python312Packages.requests", true, true},
      {"kdePackages.kate", true, true},
      {"darwin.apple_sdk", true, true},
      {"vimPlugins.fzf", true, true},
      {"gnomeExtensions.appindicator", true, true},
      {"pandoc", false, false},
      {"rPackages", false, false},
      {"openssl.dev", false, true},
      {"openssl.out", false, false},
      {"hello.man", false, true},
  };
  for (const auto& l : libs) {
    EXPECT_EQ(isLibraryAttr(l.attr), l.library) << l.attr;
    EXPECT_EQ(isDevPackage(l.attr), l.dev) << l.attr;
  }

  std::vector<api::SearchResult> hits(3);
  hits[0].ID = "haskellPackages.pandoc";
  hits[1].ID = "pandoc";
  hits[2].ID = "vimPlugins.x";
  const auto kept = applyLibraryFilter(hits);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ID, "pandoc");
}

// Elements are keyed by profile name. attrPath minus its prefix becomes id, the first store path
// becomes storePath, and applicationDirs covers every store path. An empty attrPath falls back to
// the key as id.
TEST(ProfileList, Parse) {
  auto elements = parseProfileList(R"({"version":3,"elements":{
    "hello":{"active":true,"attrPath":"legacyPackages.x86_64-linux.hello",
             "originalUrl":"flake:nixpkgs","url":"github:NixOS/nixpkgs/r1",
             "storePaths":[")" + Store("hello-2.12.1") +
                                   R"(", "/nix/store/other"]},
    "local":{"attrPath":"","storePaths":[]}}})");
  ASSERT_TRUE(elements.has_value()) << elements.error().What();
  ASSERT_EQ(elements->size(), 2u);
  // The expectations branch on name because the order of the two elements is not asserted.
  for (const auto& e : *elements) {
    if (e.name == "hello") {
      EXPECT_EQ(e.id, "hello");
      EXPECT_EQ(e.originalURL, "flake:nixpkgs");
      EXPECT_EQ(e.url, "github:NixOS/nixpkgs/r1");
      EXPECT_EQ(e.storePath, Store("hello-2.12.1"));
      EXPECT_EQ(e.storePaths.size(), 2u);
      EXPECT_THAT(applicationDirs(e), ElementsAre(Store("hello-2.12.1") + "/share/applications",
                                                  "/nix/store/other/share/applications"));
    } else {
      EXPECT_EQ(e.id, "local");
      EXPECT_EQ(e.storePath, "");
    }
  }
  // Version 2 profiles, non-JSON text and overdeep nesting all fail, the last with the reader's
  // exact message. A version 3 document without "elements" is an empty profile.
  EXPECT_FALSE(parseProfileList(R"({"version":2,"elements":[]})").has_value());
  EXPECT_FALSE(parseProfileList("not json").has_value());
  EXPECT_EQ(
      parseProfileList(R"({"version":3,"elements":)" + testkit::DeepArrays() + "}").error().What(),
      "json: nested too deeply");
  EXPECT_TRUE(parseProfileList(R"({"version":3})").value().empty());
}

// Each test gets its own /tmp directory. XDG_STATE_HOME is saved so TearDown can restore or remove
// it before the directory is deleted.
class ProfileDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nix-profiles-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (const char* old = getenv("XDG_STATE_HOME")) saved_ = old;
  }
  void TearDown() override {
    if (saved_)
      setenv("XDG_STATE_HOME", saved_->c_str(), 1);
    else
      unsetenv("XDG_STATE_HOME");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

// Only symbolic links count: the regular file, the subdirectory and the generation link
// "profile-3-link" are left out. Results come in name order even though "profile" was made first.
TEST_F(ProfileDirs, LinksOnly) {
  const auto profiles = dir_ / "state/nix/profiles";
  std::filesystem::create_directories(profiles);
  std::filesystem::create_symlink("profile-3-link", profiles / "profile");
  std::filesystem::create_symlink("/nix/store/x", profiles / "profile-3-link");
  std::filesystem::create_symlink("/nix/store/y", profiles / "another");
  std::ofstream(profiles / "regular") << "x";
  std::filesystem::create_directory(profiles / "subdir");

  auto links = profilesIn(profiles.string());
  ASSERT_TRUE(links.has_value());
  EXPECT_THAT(*links,
              ElementsAre((profiles / "another").string(), (profiles / "profile").string()));
  EXPECT_THAT(profilesIn((dir_ / "missing").string()).value(), IsEmpty());

  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr) GTEST_SKIP() << "the test user has no passwd entry";
  const std::string per_user = std::string("/nix/var/nix/profiles/per-user/") + pw->pw_name;

  // Makes ProfileRoots read the links made above from dir_/state/nix/profiles.
  setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  auto roots = ProfileRoots("user");
  ASSERT_TRUE(roots.has_value()) << roots.error().What();
  // The state directory's links first, then whatever the machine's per-user directory holds
  // (usually nothing on a test machine).
  std::vector<std::string> want = {(profiles / "another").string(),
                                   (profiles / "profile").string()};
  const auto machine = profilesIn(per_user);
  ASSERT_TRUE(machine.has_value()) << machine.error().What();
  want.insert(want.end(), machine->begin(), machine->end());
  EXPECT_EQ(*roots, want);

  // User scope watches the state profile directory, then the per-user directory even when it does
  // not exist. System scope watches only the system profiles directory.
  auto watch = WatchDirs("user");
  ASSERT_TRUE(watch.has_value());
  ASSERT_EQ(watch->size(), 2u);
  EXPECT_EQ((*watch)[0], profiles.string());
  EXPECT_EQ((*watch)[1], per_user);
  EXPECT_THAT(WatchDirs("system").value(), ElementsAre("/nix/var/nix/profiles"));
}

// Without XDG_STATE_HOME the state directory is HOME/.local/state/nix/profiles, which is absent
// under dir_, so the roots are empty rather than an error. The test is skipped where a per-user
// directory exists, since its links would join the roots.
TEST_F(ProfileDirs, UserScopeWithoutStateDirectories) {
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr) GTEST_SKIP() << "the test user has no passwd entry";
  if (std::filesystem::exists(std::string("/nix/var/nix/profiles/per-user/") + pw->pw_name)) {
    GTEST_SKIP() << "this machine has a per-user Nix profile directory";
  }
  unsetenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  const std::string saved_home = home ? home : "";
  // HOME is put back before any assertion, so a failing ASSERT cannot leave it pointing at the
  // deleted directory.
  setenv("HOME", dir_.c_str(), 1);
  auto roots = ProfileRoots("user");
  auto watch = WatchDirs("user");
  unsetenv("HOME");
  // With HOME unset no state directory can be found, and WatchDirs fails with a message starting
  // "home dir: ".
  auto no_home = WatchDirs("user");
  if (home) setenv("HOME", saved_home.c_str(), 1);

  ASSERT_TRUE(roots.has_value()) << roots.error().What();
  EXPECT_THAT(*roots, IsEmpty());
  EXPECT_EQ(watch.value().at(0), (dir_ / ".local/state/nix/profiles").string());
  ASSERT_FALSE(no_home.has_value());
  EXPECT_TRUE(no_home.error().What().starts_with("home dir: ")) << no_home.error().What();
}

}  // namespace
}  // namespace vendaro::nix
