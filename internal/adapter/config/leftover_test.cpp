// What a save cut short by the end of the daemon leaves behind: each writer's owner removes
// its own temporary file at start-up and nothing else.
#include <gmock/gmock.h>
#include <unistd.h>

#include "internal/adapter/config/config_test_support.hpp"
#include "internal/adapter/config/daemon.hpp"
#include "internal/adapter/config/priority.hpp"
#include "internal/adapter/config/secret.hpp"
#include "internal/adapter/config/user_priority.hpp"

namespace vendaro::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ConfigTest, EachWriterRemovesOnlyItsOwnLeftoverTemporaryFile) {
  const struct {
    const char* name;
    std::function<platform::Status(const Dirs&)> remove;
    std::function<std::string()> file;
  } writers[] = {
      {"system settings", [](const Dirs& d) { return RemoveDaemonSettingsLeftover("system", d); },
       [&] { return System("vendaro.toml"); }},
      {"user settings", [](const Dirs& d) { return RemoveDaemonSettingsLeftover("user", d); },
       [&] { return User("vendaro.toml"); }},
      {"system rules", [](const Dirs& d) { return RemoveSystemPriorityLeftover(d); },
       [&] { return System("priority.toml"); }},
      {"user rules", [](const Dirs& d) { return RemoveUserPriorityLeftover(d); },
       [&] { return User("priority.toml"); }},
      {"user token",
       [](const Dirs& d) { return RemoveSecretLeftover("user", kGitHubTokenSecret, d); },
       [&] { return User("secrets/appimage-github-token"); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    EXPECT_TRUE(w.remove(dirs_)) << "nothing to remove";
    const std::string file = w.file();
    Put(file, "kept");
    Put(file + ".tmp", "half written");
    Put(file + ".tmp.other", "not ours");
    Put(platform::fs::Dir(file) + "/other.tmp", "not ours");
    ASSERT_TRUE(w.remove(dirs_));
    EXPECT_FALSE(Exists(file + ".tmp"));
    EXPECT_EQ(Read(file), "kept");
    EXPECT_TRUE(Exists(file + ".tmp.other"));
    EXPECT_TRUE(Exists(platform::fs::Dir(file) + "/other.tmp"));
  }
  // Only a regular file of that name is ours: a link or a directory stays.
  const std::string file = System("vendaro.toml");
  ASSERT_EQ(::symlink(file.c_str(), (file + ".tmp").c_str()), 0);
  ASSERT_TRUE(RemoveDaemonSettingsLeftover("system", dirs_));
  EXPECT_TRUE(Exists(file + ".tmp"));
  ASSERT_EQ(::unlink((file + ".tmp").c_str()), 0);
  ASSERT_TRUE(platform::fs::MkdirAll(file + ".tmp", 0755));
  ASSERT_TRUE(RemoveDaemonSettingsLeftover("system", dirs_));
  EXPECT_TRUE(Exists(file + ".tmp"));
}

// A failed write of the rules names the rules file, not the temporary file it goes through.
TEST_F(ConfigTest, AFailedRulesWriteNamesTheRulesFile) {
  const struct {
    const char* name;
    std::function<platform::Status()> save;
    std::string file;
  } writers[] = {
      {"user", [&] { return SaveUser(api::DefaultPriority(), dirs_); }, User("priority.toml")},
      {"system", [&] { return SaveSystem(api::DefaultPriority(), dirs_); },
       System("priority.toml")},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    // A directory where the temporary file goes, and one where the file goes.
    for (const std::string& blocked : {w.file + ".tmp/x", w.file + "/x"}) {
      ASSERT_TRUE(platform::fs::MkdirAll(blocked, 0755));
      auto st = w.save();
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().What(), HasSubstr("write " + w.file + ": "));
      EXPECT_THAT(st.error().What(), Not(HasSubstr(".tmp")));
      ASSERT_TRUE(platform::fs::RemoveAll(platform::fs::Dir(blocked)));
    }
  }
}

}  // namespace
}  // namespace vendaro::config
