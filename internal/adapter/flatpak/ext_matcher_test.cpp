/*
 * Tests parseExtMatcher on a metadata text that mixes extension groups with other groups. It also
 * tests how extMatcher::compatible picks versions for add-on ids, and how scanField reads labelled
 * lines from info-style output.
 */
#include <gtest/gtest.h>

#include "internal/adapter/flatpak/adapter.hpp"

namespace vendaro::flatpak {
namespace {

using Versions = std::vector<std::string>;

// The text holds padded and empty version entries, a group name with a trailing space, and a
// version= under [Environment], so that only extension groups are read.
constexpr char kMetadata[] = R"([Application]
name=org.x.App
runtime=org.x.Platform/x86_64/1

[Extension org.x.Plugin]
directory=plugins
versions=1.0; 2.0 ;;

[Extension org.x.Plugin.Codecs]
directory=codecs

[Environment]
version=9.9

[Extension org.x.Single ]
version=3.0
)";

TEST(ExtMatcherTest, ParsesExtensionGroupsOnly) {
  const extMatcher m = parseExtMatcher(kMetadata);
  ASSERT_EQ(m.points.size(), 3u);
  EXPECT_EQ(m.points[0].prefix, "org.x.Plugin");
  EXPECT_EQ(m.points[0].versions, (Versions{"1.0", "2.0"}));
  EXPECT_EQ(m.points[1].prefix, "org.x.Plugin.Codecs");
  EXPECT_TRUE(m.points[1].versions.empty());  // the version= of [Environment] belongs to none
  EXPECT_EQ(m.points[2].prefix, "org.x.Single");
  EXPECT_EQ(m.points[2].versions, (Versions{"3.0"}));
  EXPECT_EQ(m.branch, "");
}

TEST(ExtMatcherTest, CompatibleVersions) {
  extMatcher m = parseExtMatcher(kMetadata);
  m.branch = "stable";
  struct Case {
    std::string addon;
    Versions versions;
  } cases[] = {
      {"org.x.Plugin.Foo", {"1.0", "2.0"}},  // the longer Codecs prefix does not match
      {"org.x.Plugin", {"1.0", "2.0"}},
      {"org.x.Plugin.Codecs.Extra", {"stable"}},  // longest prefix, no versions: the branch
      {"org.x.PluginFoo", {}},
      {"org.y.Other", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(m.compatible(c.addon), c.versions) << c.addon;

  // With no branch set, such a point gives no versions at all.
  m.branch.clear();  // not installed: no branch to fall back on
  EXPECT_TRUE(m.compatible("org.x.Plugin.Codecs.Extra").empty());

  // An empty prefix matches nothing, not even an empty add-on id.
  extMatcher empty_prefix;
  empty_prefix.points.push_back({"", {"1"}});
  EXPECT_TRUE(empty_prefix.compatible("").empty());
}

TEST(ScanFieldTest, FirstMatchingLine) {
  // The leading spaces before "Ref:" check that labels are trimmed; the second "Branch:" line
  // checks that the first match wins.
  const std::string out =
      "Test - app\n\n     Ref: app/org.x/x86_64/stable\n  Branch: stable\nBranch: other\n";
  EXPECT_EQ(scanField(out, "Branch"), "stable");
  EXPECT_EQ(scanField(out, "Ref"), "app/org.x/x86_64/stable");
  EXPECT_EQ(scanField(out, "Origin"), "");
}

}  // namespace
}  // namespace vendaro::flatpak
