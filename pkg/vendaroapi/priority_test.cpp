/*
 * Tests Priority's lookup, merge and built-in rules. The ResolveOrder cases walk the app →
 * category → default fallback over a fixture with deliberately empty rules. The merge test checks
 * which parts of the override win and which base parts survive. The last test pins the contents of
 * DefaultPriority.
 */
#include "pkg/vendaroapi/priority.hpp"

#include <gtest/gtest.h>

#include "internal/platform/json.hpp"

namespace vendaro::api {
namespace {

using Order = std::vector<Backend>;

// Holds one empty-order rule in each map ("empty", "org.blank") to exercise the rule that an empty
// order counts as none.
Priority Rules() {
  Priority p;
  p.Default.Order = {"flatpak", "nix"};
  p.Category = std::map<Category, PriorityRule>{{"cli", {{"brew"}}}, {"empty", {}}};
  p.App = std::map<std::string, PriorityRule>{{"org.app", {{"appimage"}}}, {"org.blank", {}}};
  return p;
}

TEST(PriorityTest, ResolveOrder) {
  // One lookup: package id, category and the expected order.
  struct Case {
    const char* id;
    const char* category;
    Order want;
  } cases[] = {
      {"org.app", "cli", {"appimage"}},  // app rule first
      {"other", "cli", {"brew"}},        // then the category's
      {"org.blank", "cli", {"brew"}},    // an app rule with an empty order counts as none
      {"org.blank", "", {"flatpak", "nix"}},
      {"other", "empty", {"flatpak", "nix"}},
      {"other", "unknown", {"flatpak", "nix"}},
      {"other", "", {"flatpak", "nix"}},
  };
  const Priority p = Rules();
  // Streams the id so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(p.ResolveOrder(c.id, c.category), c.want) << c.id;

  // A default Priority has absent maps and an empty default order, so every lookup is empty.
  Priority none;
  EXPECT_TRUE(none.ResolveOrder("x", "cli").empty());
  none.Category = std::map<Category, PriorityRule>{{"", {{"nix"}}}};
  // Even with a "" key in the category map, an empty category is never looked up.
  EXPECT_TRUE(none.ResolveOrder("x", "").empty());  // an empty category never matches

  // "gui" hits the built-in category rule; an empty category falls to the built-in default.
  EXPECT_EQ(DefaultPriority().ResolveOrder("anything", "gui"), (Order{"flatpak", "distrobox"}));
  EXPECT_EQ(DefaultPriority().ResolveOrder("anything", ""),
            (Order{"flatpak", "brew", "nix", "snap", "appimage"}));
}

// Checks Merge against a base that has every part set.
TEST(PriorityTest, MergeLaysOverrideOverBase) {
  Priority base;
  base.AllowUserOverride = true;
  base.Default.Order = {"flatpak"};
  base.Category = std::map<Category, PriorityRule>{{"gui", {{"flatpak"}}}};
  base.App = std::map<std::string, PriorityRule>{{"org.a", {{"nix"}}}};

  Priority only_cli;
  only_cli.Category = std::map<Category, PriorityRule>{{"cli", {{"brew"}}}};
  // The override sets only Category, so everything else must come from base.
  Priority merged = base.Merge(only_cli);
  EXPECT_TRUE(merged.AllowUserOverride);
  EXPECT_EQ(merged.Default.Order, Order{"flatpak"});
  ASSERT_TRUE(merged.Category);
  // Two keys: "gui" kept from the base and "cli" added by the override.
  EXPECT_EQ(merged.Category->size(), 2u);
  EXPECT_EQ(merged.Category->at("gui").Order, Order{"flatpak"});
  EXPECT_EQ(merged.Category->at("cli").Order, Order{"brew"});
  // The override's App is absent, so the base's app map carries over unchanged.
  EXPECT_EQ(merged.App->at("org.a").Order, Order{"nix"});

  // An override rule replaces the base's, also with an empty order; the default replaces
  // only when non-empty; AllowUserOverride stays the base's.
  Priority over;
  // Ignored by Merge; the assertion below expects the base's true.
  over.AllowUserOverride = false;
  over.Default.Order = {"nix", "flatpak"};
  over.Category = std::map<Category, PriorityRule>{{"gui", {}}};
  over.App = std::map<std::string, PriorityRule>{{"org.b", {{"brew"}}}};
  merged = base.Merge(over);
  EXPECT_TRUE(merged.AllowUserOverride);
  EXPECT_EQ(merged.Default.Order, (Order{"nix", "flatpak"}));
  // The override's empty "gui" rule replaced the base's {"flatpak"} rule.
  EXPECT_TRUE(merged.Category->at("gui").Order.empty());
  // "org.a" from the base plus "org.b" from the override.
  EXPECT_EQ(merged.App->size(), 2u);
  // Trace: no app rule for "x"; the "gui" rule is empty, so it counts as none; the merged default
  // {"nix","flatpak"} is returned.
  EXPECT_EQ(merged.ResolveOrder("x", "gui"), (Order{"nix", "flatpak"}));

  // Without override rules the base's maps stay as they are (absent ones too); the base
  // itself is never changed.
  Priority empty_maps;
  empty_maps.Category = std::map<Category, PriorityRule>{};
  // An empty override map must not touch the base's one-entry Category map.
  merged = base.Merge(empty_maps);
  // Comparing the written JSON covers every member, including absent-versus-present maps.
  EXPECT_EQ(platform::EncodeJson(merged), platform::EncodeJson(base));
  Priority bare;
  // Merging into a base whose maps are absent creates Category from the overlay and leaves App
  // absent.
  merged = bare.Merge(only_cli);
  EXPECT_EQ(merged.Category->size(), 1u);
  EXPECT_FALSE(merged.App);
  // The earlier merges left base unchanged.
  EXPECT_EQ(base.Category->size(), 1u);
}

// Pins the built-in rules that apply when no rule file exists.
TEST(PriorityTest, Defaults) {
  const Priority p = DefaultPriority();
  EXPECT_TRUE(p.AllowUserOverride);
  EXPECT_EQ(p.Default.Order, (Order{"flatpak", "brew", "nix", "snap", "appimage"}));
  ASSERT_TRUE(p.Category);
  EXPECT_EQ(p.Category->at("cli").Order, (Order{"brew", "nix", "distrobox"}));
  EXPECT_EQ(p.Category->at("android").Order, Order{"waydroid"});
  EXPECT_EQ(p.Category->at("windows").Order, Order{"wine"});
  ASSERT_TRUE(p.App);
  EXPECT_TRUE(p.App->empty());
}

}  // namespace
}  // namespace vendaro::api
