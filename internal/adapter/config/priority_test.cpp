/*
 * Tests the system priority provider and LoadFile. A save must write the exact expected text and
 * read back equal. A present file must replace the built-in rules whole, and a malformed file must
 * fail with its path in the error. A reset must fall back to the built-in rules.
 */
#include "internal/adapter/config/priority.hpp"

#include <gmock/gmock.h>

#include "internal/adapter/config/config_test_support.hpp"
#include "internal/adapter/config/provider.hpp"

namespace vendaro::config {
namespace {

using ::testing::HasSubstr;

// Map order puts "cli" before "gui". "org.mozilla.firefox" is quoted because dots are not bare-key
// characters, while "vim" stays bare. The empty "[category]" and "[app]" headers come from
// EncodeRules writing the parent table first.
constexpr char kSaved[] = R"(allow_user_override = false

[default]
order = ["nix", "flatpak"]

[category]

[category.cli]
order = []

[category.gui]
order = ["flatpak"]

[app]

[app."org.mozilla.firefox"]
order = ["flatpak"]

[app.vim]
order = ["nix"]
)";

api::Priority SavedRules() {
  api::Priority p;
  p.Default.Order = {"nix", "flatpak"};
  p.Category = std::map<std::string, api::PriorityRule>{{"gui", {{"flatpak"}}}, {"cli", {}}};
  p.App = std::map<std::string, api::PriorityRule>{{"org.mozilla.firefox", {{"flatpak"}}},
                                                   {"vim", {{"nix"}}}};
  return p;
}

TEST_F(ConfigTest, PriorityRulesAreSavedInOrderAndReadBack) {
  SystemPriorityProvider provider(dirs_);
  ASSERT_TRUE(provider.Save(SavedRules()));
  EXPECT_EQ(Read(SystemPriorityPath(dirs_)), kSaved);
  EXPECT_EQ(ModeOf(SystemPriorityPath(dirs_)), 0644u);
  // No ".tmp" file may remain after the atomic write.
  EXPECT_FALSE(Exists(SystemPriorityPath(dirs_) + ".tmp"));

  auto loaded = provider.Load();
  ASSERT_TRUE(loaded) << loaded.error().What();
  EXPECT_EQ(JsonOf(static_cast<const api::Priority&>(*loaded)), JsonOf(SavedRules()));
  EXPECT_FALSE(loaded->SystemOverride);
  EXPECT_FALSE(loaded->HasUserFile);
}

TEST_F(ConfigTest, PriorityFileReplacesTheBuiltInRulesWhole) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::function<api::Priority()> want;
    std::string error;  // fragment; "" for success
  } cases[] = {
      {"missing file: built-in rules", {}, api::DefaultPriority, ""},
      {"only a default order", "[default]\norder = [\"brew\"]\n",
       [] {
         api::Priority p;
         p.Default.Order = {"brew"};
         return p;
       },
       ""},
      {"a category that is no table", "[category]\ngui = \"flatpak\"\n",
       [] { return api::Priority{}; },
       "unmarshal %s: toml: category.gui: expected table, found string"},
      {"bad syntax", "allow_user_override = \n", [] { return api::Priority{}; },
       "unmarshal %s: toml: line 1"},
  };
  SystemPriorityProvider provider(dirs_);
  const std::string path = SystemPriorityPath(dirs_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file, so a file left by an earlier case cannot leak into the next.
    ASSERT_TRUE(platform::fs::RemoveIfExists(path));
    if (c.file) Put(path, *c.file);
    const auto loaded = provider.Load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().What();
      EXPECT_EQ(JsonOf(static_cast<const api::Priority&>(*loaded)), JsonOf(c.want()));
    } else {
      ASSERT_FALSE(loaded);
      std::string want = c.error;
      // The "%s" in the expected fragment becomes the real path, since the error is wrapped as
      // "unmarshal <path>".
      want.replace(want.find("%s"), 2, path);
      EXPECT_THAT(loaded.error().What(), HasSubstr(want));
    }
  }
  // Below the provider, LoadFile itself still reports not-exist while handing back the built-in
  // rules.
  const auto missing = LoadFile(At("none.toml"));
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(platform::IsNotExist(missing.status.error()));
  EXPECT_EQ(JsonOf(missing.value), JsonOf(api::DefaultPriority()));
}

TEST_F(ConfigTest, PriorityResetRemovesTheFile) {
  SystemPriorityProvider provider(dirs_);
  EXPECT_TRUE(provider.Reset()) << "a missing file is no error";
  ASSERT_TRUE(provider.Save(SavedRules()));
  ASSERT_TRUE(provider.Reset());
  EXPECT_FALSE(Exists(SystemPriorityPath(dirs_)));
  // After the reset, Load succeeds with the built-in rules because the file is gone.
  EXPECT_EQ(JsonOf(static_cast<const api::Priority&>(provider.Load().value())),
            JsonOf(api::DefaultPriority()));
}

}  // namespace
}  // namespace vendaro::config
