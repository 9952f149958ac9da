/*
 * Tests the nixpkgs configuration writer from outside. They check the exact text renderConfig
 * gives for a policy, and how WriteConfigAt creates, rewrites, removes or refuses a file on disk.
 * They also cover removing the leftover of a cut-off write and how ConfigPath picks a path by
 * scope. Each on-disk test works in its own TempDir. The tests that set XDG_CONFIG_HOME or HOME
 * save the old values first and restore them at the end, because the environment is shared by the
 * whole test process.
 */
#include "internal/adapter/nix/config_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/platform/fs/fs.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::nix {
namespace {

using ::testing::HasSubstr;

using testkit::TempDir;

// An absent or unreadable file gives "<missing>", so it never equals an expected content, empty
// text included.
std::string Read(const std::string& path) {
  auto s = platform::fs::ReadFile(path);
  return s ? *s : "<missing>";
}

// Only allowUnfree and allowBroken become attributes. AllowInsecure is set here, yet no
// allowInsecure line is expected in the output.
TEST(ConfigWriter, RenderConfig) {
  api::NixPolicy p;
  p.AllowUnfree = true;
  p.AllowInsecure = true;  // passed through the environment only
  // Licence names are trimmed (" foo " becomes foo), while names with a space or a quote are
  // dropped rather than escaped. "android_sdk" takes the accept_license form, and a name given
  // twice (" foo " and "foo") is written twice.
  p.AcceptLicense = {" foo ", "bad name", "android_sdk", "foo", "x\"; evil = true; #"};
  EXPECT_EQ(renderConfig(p),
            "# Managed by Velmora Vendaro. Manual edits will be overwritten.\n"
            "{\n"
            "  allowUnfree = true;\n"
            "  foo.acceptLicense = true;\n"
            "  android_sdk.accept_license = true;\n"
            "  foo.acceptLicense = true;\n"
            "}\n");

  // When only members that are never written are set, the result is still the banner and an empty
  // pair of braces.
  api::NixPolicy only_insecure;
  only_insecure.AllowInsecure = true;
  only_insecure.ShowDeveloperPackages = true;
  only_insecure.KeepHistoryDays = 3;
  EXPECT_EQ(renderConfig(only_insecure), std::string(kConfigBanner) + "\n{\n}\n");

  api::NixPolicy broken;
  broken.AllowBroken = true;
  EXPECT_EQ(renderConfig(broken), std::string(kConfigBanner) + "\n{\n  allowBroken = true;\n}\n");
}

TEST(ConfigWriter, NamesThatAreNoIdentifierAreQuoted) {
  api::NixPolicy p;
  // Names starting with a dash or a digit are quoted, and so are the keywords "if" and "or".
  // Dashes and digits after a leading letter or underscore ("a-b-1", "Foo_2") stay bare.
  p.AcceptLicense = {"-y", "7zz", "if", "or", "a-b-1", "_x", "Foo_2"};
  EXPECT_EQ(renderConfig(p),
            "# Managed by Velmora Vendaro. Manual edits will be overwritten.\n"
            "{\n"
            "  \"-y\".acceptLicense = true;\n"
            "  \"7zz\".acceptLicense = true;\n"
            "  \"if\".acceptLicense = true;\n"
            "  \"or\".acceptLicense = true;\n"
            "  a-b-1.acceptLicense = true;\n"
            "  _x.acceptLicense = true;\n"
            "  Foo_2.acceptLicense = true;\n"
            "}\n");
}

TEST(ConfigWriter, WritesRemovesAndRefuses) {
  TempDir tmp;
  const std::string path = tmp.Path("etc/nixpkgs/config.nix");
  api::NixPolicy empty;
  api::NixPolicy unfree;
  unfree.AllowUnfree = true;

  // Empty policy, no file: nothing created.
  ASSERT_TRUE(WriteConfigAt(path, empty).has_value());
  // The check is on "etc", the top of the missing parents: an empty policy with no file in place
  // creates no directory either.
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("etc")));

  // Written with its parents, mode 0644, no temporary file left.
  auto st = WriteConfigAt(path, unfree);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(Read(path), renderConfig(unfree));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits but keeps the special ones, so 0644 means exactly
  // rw-r--r-- with no setuid or sticky bit.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // Writes go through "<path>.tmp", and after a successful write that name must be gone.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Empty policy and a managed file: removed.
  ASSERT_TRUE(WriteConfigAt(path, empty).has_value());
  // An empty policy deletes a file that carries the banner instead of writing an empty set.
  EXPECT_FALSE(std::filesystem::exists(path));

  // Unmanaged files are never touched, whatever the policy.
  for (const std::string content : {"# Managed by Velmora", "{ allowUnfree = true; }\n"}) {
    std::ofstream(path) << content;
    for (const auto* policy : {&empty, &unfree}) {
      auto refused = WriteConfigAt(path, *policy);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().What(), "refusing to overwrite unmanaged " + path +
                                            "; remove or rename it to let the daemon manage it");
      EXPECT_EQ(Read(path), content);
    }
  }
}

// What is written loads again: licence names beyond the bounds are refused before anything is
// written, and the file in place stays as it was.
TEST(ConfigWriter, OversizedLicenceListsAreRefusedAndTheFileKept) {
  TempDir tmp;
  const std::string path = tmp.Path("config.nix");
  api::NixPolicy accepted;
  accepted.AcceptLicense = {"vscode"};
  // This first write must succeed, so that the cases start from a managed file whose text is kept
  // in before.
  ASSERT_TRUE(WriteConfigAt(path, accepted));
  const std::string before = Read(path);

  api::NixPolicy longest;
  // The largest list the bounds allow is kMaxAcceptedLicenses names of kMaxLicenseNameBytes bytes
  // each; the last case expects it to be written.
  longest.AcceptLicense = std::vector<std::string>(api::kMaxAcceptedLicenses,
                                                   std::string(api::kMaxLicenseNameBytes, 'a'));
  const struct {
    const char* name;
    std::vector<std::string> licences;
    const char* error;  // empty: written
  } cases[] = {
      {"one name of 2 MiB", {std::string(2 << 20, 'a')}, "accept-license name \"aaa"},
      {"one name too many", std::vector<std::string>(api::kMaxAcceptedLicenses + 1, "vscode"),
       "accept-license holds 1025 names, more than 1024"},
      {"the most the bounds allow", longest.AcceptLicense, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the file to the one-licence content, so a refused write is checked against
    // that text.
    ASSERT_TRUE(WriteConfigAt(path, accepted));
    api::NixPolicy policy;
    policy.AcceptLicense = c.licences;
    auto st = WriteConfigAt(path, policy);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(st) << st.error().What();
      // A file without the banner is refused, so this rewrite succeeding shows that the largest
      // file still reads as managed.
      EXPECT_TRUE(WriteConfigAt(path, accepted)) << "the file written is read again";
      continue;
    }
    ASSERT_FALSE(st);
    // Errors start with "write <path>: ". For the 2 MiB name the expected text ends after three
    // a's, so the message must show the name's start, not all of it.
    EXPECT_TRUE(st.error().What().starts_with("write " + path + ": " + c.error))
        << st.error().What().substr(0, 200);
    // The message stays under 1000 bytes even though the name is 2 MiB, so the name is shortened
    // in it.
    EXPECT_LT(st.error().What().size(), 1000u);
    // A refused list leaves the earlier file untouched: the bounds are checked before anything is
    // written.
    EXPECT_EQ(Read(path), before);
  }
}

// A save cut short leaves "config.nix.tmp"; it is removed at start, a link of that name is not.
TEST(ConfigWriter, TheLeftoverOfAnInterruptedWriteIsRemoved) {
  TempDir tmp;
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  // The user scope resolves through XDG_CONFIG_HOME, so the leftover is looked for under
  // tmp/nixpkgs.
  setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  const std::string leftover = tmp.Path("nixpkgs/config.nix.tmp");
  std::filesystem::create_directories(tmp.Path("nixpkgs"));
  std::ofstream(leftover) << "half written";
  EXPECT_TRUE(RemoveConfigLeftover("user"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // The second call finds nothing to remove and still succeeds.
  EXPECT_TRUE(RemoveConfigLeftover("user")) << "none left is no failure";
  if (old_xdg)
    setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

// A link at the path (also one whose target is gone) or a directory is not the daemon's file:
// it is refused and left as it is, whatever the policy.
TEST(ConfigWriter, LinksAndOtherKindsOfFileAreNeverReplaced) {
  TempDir tmp;
  const std::string path = tmp.Path("config.nix");
  api::NixPolicy empty;
  api::NixPolicy unfree;
  unfree.AllowUnfree = true;
  const std::string managed = tmp.Path("managed.nix");
  // A managed file elsewhere serves as one link's target. Its content is checked at the end to
  // show that no write went through the link.
  ASSERT_TRUE(WriteConfigAt(managed, unfree).has_value());
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"dangling link", [&] { std::filesystem::create_symlink(tmp.Path("gone.nix"), path); }},
      {"link to a managed file", [&] { std::filesystem::create_symlink(managed, path); }},
      {"directory", [&] { std::filesystem::create_directory(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path);
    c.plant();
    // symlink_status does not follow links, so kind is the type of the entry itself. The later
    // comparison catches the link or directory being replaced.
    const auto kind = std::filesystem::symlink_status(path).type();
    for (const auto* policy : {&empty, &unfree}) {
      auto refused = WriteConfigAt(path, *policy);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().What(), "refusing to overwrite unmanaged " + path +
                                            "; remove or rename it to let the daemon manage it");
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), kind);
    }
  }
  EXPECT_EQ(Read(managed), renderConfig(unfree));
}

TEST(ConfigWriter, FailuresNameThePath) {
  TempDir tmp;
  std::ofstream(tmp.Path("file")) << "x";
  api::NixPolicy unfree;
  unfree.AllowUnfree = true;
  // "file" is a regular file, so creating "file/nixpkgs" fails, and the error names the path that
  // could not be made.
  auto st = WriteConfigAt(tmp.Path("file/nixpkgs/config.nix"), unfree);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().What(), HasSubstr("mkdir " + tmp.Path("file")));
}

TEST(ConfigWriter, ConfigPathByScope) {
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  const char* old_home = getenv("HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const std::string saved_home = old_home ? old_home : "";

  // The system scope yields a fixed path without reading the environment.
  EXPECT_EQ(ConfigPath("system").value(), "/etc/nixpkgs/config.nix");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(ConfigPath("user").value(), "/cfg/nixpkgs/config.nix");
  // An empty XDG_CONFIG_HOME counts as unset, and the path falls back to HOME/.config.
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(ConfigPath("user").value(), "/home/ann/.config/nixpkgs/config.nix");
  // With neither variable usable, the user scope fails with a "home dir: " error.
  unsetenv("HOME");
  auto missing = ConfigPath("user");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().What().starts_with("home dir: ")) << missing.error().What();

  if (old_xdg)
    setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
}  // namespace vendaro::nix
