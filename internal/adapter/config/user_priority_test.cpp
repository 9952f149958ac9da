/*
 * Tests the user priority adapter in scratch directories. It checks how the effective rules follow
 * which of the system and user files exist and what the system allows. It checks that broken files
 * fail loading and only Reset clears a broken user file. It checks that Save writes rules verbatim
 * and is refused by a denying system without writing, and that the user path follows
 * XDG_CONFIG_HOME and HOME.
 */
#include "internal/adapter/config/user_priority.hpp"

#include <gmock/gmock.h>

#include <cstdlib>

#include "internal/adapter/config/config_test_support.hpp"
#include "internal/adapter/config/priority.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::config {
namespace {

using ::testing::HasSubstr;

// Denies overrides, so the user's file is still seen (HasUserFile) but never merged.
constexpr char kSystemDenies[] = "allow_user_override = false\n[default]\norder = [\"nix\"]\n";
constexpr char kSystemAllows[] =
    "allow_user_override = true\n[default]\norder = [\"nix\"]\n"
    "[app.vim]\norder = [\"nix\"]\n";
// Sets allow_user_override to false, which only the system file may decide.
constexpr char kUserRules[] =
    "allow_user_override = false\n[default]\norder = [\"flatpak\", \"nix\"]\n"
    "[app.gimp]\norder = [\"flatpak\"]\n";

api::Priority UserRulesRecord() {
  api::Priority p;
  p.Default.Order = {"appimage"};
  p.App = std::map<std::string, api::PriorityRule>{{"krita", {{"appimage"}}}};
  return p;
}

// The rules of kSystemDenies.
api::Priority SystemDeniesRules() {
  api::Priority p;
  p.Default.Order = {"nix"};
  return p;
}

class UserPriorityTest : public ConfigTest {
 protected:
  // The path is worked out again from dirs_ on each call; value() expects the scratch directories
  // to give a usable home.
  std::string UserFile() const { return UserConfigPath(dirs_).value(); }
  std::string SystemFile() const { return SystemPriorityPath(dirs_); }
};

TEST_F(UserPriorityTest, EffectiveRulesFollowTheSystemPolicy) {
  struct Case {
    std::string name;
    const char* system;  // nullptr: no system file
    const char* user;    // nullptr: no user file
    std::function<api::Priority()> want;
    bool system_override;
    bool has_user_file;
  } cases[] = {
      {"neither file: built-in rules", nullptr, nullptr, api::DefaultPriority, false, false},
      {"user file over built-in rules", nullptr, kUserRules,
       [] {
         // With no system file the built-in rules are the base, and the user's default order and
         // gimp rule are laid over them.
         api::Priority p = api::DefaultPriority();
         p.Default.Order = {"flatpak", "nix"};
         (*p.App)["gimp"].Order = {"flatpak"};
         return p;
       },
       false, true},
      {"system denies: the system rules exactly", kSystemDenies, kUserRules, SystemDeniesRules,
       true, true},
      {"system allows: user rules merged, the user's allow flag ignored", kSystemAllows, kUserRules,
       [] {
         // Gimp comes from the user and vim from the system, and the default order is the user's.
         // AllowUserOverride stays true from the system although the user file says false.
         api::Priority p;
         p.AllowUserOverride = true;
         p.Default.Order = {"flatpak", "nix"};
         p.App =
             std::map<std::string, api::PriorityRule>{{"gimp", {{"flatpak"}}}, {"vim", {{"nix"}}}};
         return p;
       },
       false, true},
      {"system denies, no user file", kSystemDenies, nullptr, SystemDeniesRules, true, false},
  };
  UserPriorityProvider provider(dirs_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so nothing a previous case wrote can leak into this one.
    ASSERT_TRUE(platform::fs::RemoveIfExists(SystemFile()));
    ASSERT_TRUE(platform::fs::RemoveIfExists(UserFile()));
    if (c.system) Put(SystemFile(), c.system);
    if (c.user) Put(UserFile(), c.user);
    auto got = provider.Load();
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(JsonOf(static_cast<const api::Priority&>(*got)), JsonOf(c.want()));
    EXPECT_EQ(got->SystemOverride, c.system_override);
    EXPECT_EQ(got->HasUserFile, c.has_user_file);
  }
}

TEST_F(UserPriorityTest, BrokenFilesFailLoadAndOnlyResetMendsAUserFile) {
  UserPriorityProvider provider(dirs_);
  // A key with no value does not parse, so loading fails and the error names the user file.
  Put(UserFile(), "allow_user_override = \n");
  auto broken_user = provider.Load();
  ASSERT_FALSE(broken_user);
  EXPECT_THAT(broken_user.error().What(), HasSubstr("unmarshal " + UserFile()));
  // LoadUser fails too rather than giving built-in rules.
  auto user = LoadUser(dirs_);
  ASSERT_FALSE(user);

  // Reset removes the file without parsing it, which is why it mends what Load cannot.
  ASSERT_TRUE(provider.Reset());
  EXPECT_FALSE(Exists(UserFile()));
  EXPECT_TRUE(provider.Load());

  // A system file that does not parse fails Load. It also fails Save, which reads the system
  // policy before writing, and the user file stays absent.
  Put(SystemFile(), "[category]\ngui = \"flatpak\"\n");
  auto broken_system = provider.Load();
  ASSERT_FALSE(broken_system);
  EXPECT_THAT(broken_system.error().What(), HasSubstr("unmarshal " + SystemFile()));
  auto save = provider.Save(UserRulesRecord());
  ASSERT_FALSE(save);
  EXPECT_THAT(save.error().What(), HasSubstr("unmarshal " + SystemFile()));
  EXPECT_FALSE(Exists(UserFile()));
}

TEST_F(UserPriorityTest, SaveWritesTheRulesUnchangedWhileTheSystemAllowsIt) {
  UserPriorityProvider provider(dirs_);
  // This succeeds with no system file, so the built-in system rules allow user overrides.
  ASSERT_TRUE(provider.Save(UserRulesRecord()));
  EXPECT_EQ(ModeOf(UserFile()), 0644u);
  EXPECT_EQ(ModeOf(At("home/.config/velmora")), 0755u);
  EXPECT_EQ(ModeOf(At("home/.config/velmora/vendaro")), 0755u);
  auto user = LoadUser(dirs_);
  ASSERT_TRUE(user) << user.error().What();
  EXPECT_TRUE(user->exists);
  EXPECT_EQ(JsonOf(user->rules), JsonOf(UserRulesRecord())) << "allow flag kept as given";

  // A second save replaces the file whole, nothing of the first stays.
  const api::Priority second = SystemDeniesRules();
  ASSERT_TRUE(provider.Save(second));
  EXPECT_EQ(JsonOf(LoadUser(dirs_)->rules), JsonOf(second));

  // A denying system file written afterwards makes the next Save fail and leaves the earlier save
  // in place.
  Put(SystemFile(), kSystemDenies);
  auto refused = provider.Save(UserRulesRecord());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "user priority overrides disabled by system policy");
  EXPECT_EQ(JsonOf(LoadUser(dirs_)->rules), JsonOf(second)) << "nothing written";

  // Reset does not ask the system rules, and a second reset finds nothing to remove.
  ASSERT_TRUE(provider.Reset());
  EXPECT_FALSE(Exists(UserFile()));
  EXPECT_TRUE(provider.Reset());
  // After a reset, LoadUser reports no file and gives the built-in rules.
  auto missing = LoadUser(dirs_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(JsonOf(missing->rules), JsonOf(api::DefaultPriority()));
}

using testkit::ScopedEnv;

TEST_F(UserPriorityTest, UserFileLiesUnderTheConfigurationDirectory) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", At("xdg"));
    EXPECT_EQ(UserConfigPath().value(), At("xdg/velmora/vendaro/priority.toml"));
  }
  // An empty XDG_CONFIG_HOME is passed over, so the path falls back to HOME/.config.
  ScopedEnv no_xdg("XDG_CONFIG_HOME", "");
  {
    ScopedEnv home("HOME", At("home"));
    EXPECT_EQ(UserConfigPath().value(), At("home/.config/velmora/vendaro/priority.toml"));
  }
  // With HOME empty as well no path can be formed, so Save and Reset fail before touching any
  // file.
  ScopedEnv no_home("HOME", "");
  auto missing_home = UserConfigPath();
  ASSERT_FALSE(missing_home);
  EXPECT_THAT(missing_home.error().What(), HasSubstr("home dir: "));
  EXPECT_FALSE(UserPriorityProvider().Save(UserRulesRecord()));
  EXPECT_FALSE(UserPriorityProvider().Reset());
}

}  // namespace
}  // namespace vendaro::config
