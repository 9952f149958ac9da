/*
 * Tests secret storage end to end. A sequence of saves through the daemon settings store checks,
 * after each step, whether the file exists, its content and mode, and what LoadSecret returns. The
 * tests then check directory modes, that the scopes keep separate secrets, cleaning at read time
 * and refusal of bad names.
 */
#include "internal/adapter/config/secret.hpp"

#include <gmock/gmock.h>

#include "internal/adapter/config/config_test_support.hpp"
#include "internal/adapter/config/daemon.hpp"

namespace vendaro::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ConfigTest, SecretsAreSetReplacedAndRemoved) {
  DaemonSettingsStore store(dirs_);
  const std::string path = User("secrets/appimage-github-token");
  struct Step {
    std::string value;
    bool ok;
    std::optional<std::string> stored;  // nothing: no file
  } steps[] = {
      {"", true, {}},  // removing what is not there creates nothing
      {"ghp_first", true, "ghp_first"},
      {"ghp_second\r\n", true, "ghp_second"},
      {"ghp_bad\nX-Injected: 1", false, "ghp_second"},
      // What is stored loads again: a secret as long as the reader takes, not one longer.
      {std::string(kSecretLimit, 'k'), true, std::string(kSecretLimit, 'k')},
      {"ghp_" + std::string(200 * 1024, 'x'), false, std::string(kSecretLimit, 'k')},
      {"", true, {}},
      {"", true, {}},
  };
  // A 077 umask is set so the expected 0755 directory modes show they do not follow the process
  // umask.
  const mode_t old = ::umask(077);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value.substr(0, 40));
    const auto st = store.SaveSecret("user", kGitHubTokenSecret, s.value);
    EXPECT_EQ(bool(st), s.ok);
    if (!st) {
      // A refused value must not echo into the error text; both refused values start with "ghp_".
      EXPECT_THAT(st.error().What(), Not(HasSubstr("ghp_")));
    }
    // A refused step leaves the earlier file in place: after the value with the injected header
    // line, "ghp_second" is still stored.
    EXPECT_EQ(Exists(path), s.stored.has_value());
    if (s.stored) {
      EXPECT_EQ(Read(path), *s.stored);
      EXPECT_EQ(ModeOf(path), 0600u);
      EXPECT_EQ(LoadSecret("user", kGitHubTokenSecret, dirs_).value(), *s.stored);
    } else {
      EXPECT_EQ(LoadSecret("user", kGitHubTokenSecret, dirs_).value(), "");
    }
  }
  ::umask(old);
  EXPECT_EQ(ModeOf(User("secrets")), 0700u);
  EXPECT_EQ(ModeOf(UserDir(dirs_).value()), 0755u) << "the settings directory stays readable";
  EXPECT_EQ(ModeOf(At("home/.config/velmora")), 0755u);
}

TEST_F(ConfigTest, FirstSystemSecretCreatesReadableParents) {
  ASSERT_TRUE(SaveSecret("system", kGitHubTokenSecret, "tok", dirs_));
  EXPECT_EQ(ModeOf(dirs_.system), 0755u);
  EXPECT_EQ(ModeOf(System("secrets")), 0700u);
  EXPECT_EQ(ModeOf(System("secrets/appimage-github-token")), 0600u);
  EXPECT_FALSE(Exists(User("secrets"))) << "the scopes keep their own secrets";
}

TEST_F(ConfigTest, SecretFilesAreReadCleanOrRefused) {
  struct Case {
    std::string content, want;  // want "!" + fragment for a refusal
  } cases[] = {
      {"tok", "tok"},
      {"tok\n", "tok"},
      {"tok\r\n\n", "tok"},
      {"to\x1bk", "!secret holds a control character"},
      {"a\tb", "!secret holds a control character"},
  };
  const std::string path = System("secrets/appimage-github-token");
  for (const auto& c : cases) {
    Put(path, c.content);
    const auto got = LoadSecret("system", kGitHubTokenSecret, dirs_);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      // The refusal text holds only the file path and the fixed message, never the content.
      EXPECT_EQ(got.error().What(), "read " + path + ": " + c.want.substr(1));
    } else {
      EXPECT_EQ(got.value(), c.want);
    }
  }
  // A path-like name fails before any file is read, and the error quotes the name.
  const auto bad_name = LoadSecret("system", "../vendaro.toml", dirs_);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().What(), "invalid secret name \"../vendaro.toml\"");
}

}  // namespace
}  // namespace vendaro::config
