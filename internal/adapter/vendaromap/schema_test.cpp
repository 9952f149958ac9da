/*
 * Checks the key functions against a table of inputs, parseArtifact's error messages and built
 * tables, the rule that a shared leaf maps to no application, parseAppinfo's field handling, and
 * the contents of the compiled-in seed. The table tests stream each input into the failure
 * message, so a failing case names itself.
 */
#include "internal/adapter/vendaromap/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/adapter/vendaromap/decode.hpp"
#include "internal/adapter/vendaromap/test_support.hpp"

namespace vendaro::vendaromap {
namespace {

using testing::MappingsDoc;

TEST(KeysTest, NormalizeRefAndLeafKey) {
  struct Case {
    std::string in, ref, leaf;
  };
  // Each row holds the input, the normalizeRef result and the leafKey result. ".desktop" shows the
  // suffix cut down to an empty reference and leaf. "Foo.DESKTOP" shows that the cut is
  // case-sensitive, so its leaf becomes "desktop".
  const std::vector<Case> cases = {
      {"  org.gimp.GIMP.desktop \t", "org.gimp.GIMP", "gimp"},
      {".desktop", "", ""},
      {"Foo.DESKTOP", "Foo.DESKTOP", "desktop"},
      {"a.desktop", "a", "a"},
      {"org.mozilla.firefox", "org.mozilla.firefox", "firefox"},
      {"python3Packages.Foo-bin", "python3Packages.Foo-bin", "foo"},
      {"Foo-bin-unwrapped", "Foo-bin-unwrapped", "foo"},
      {"foo-unwrapped-bin", "foo-unwrapped-bin", "foo-unwrapped"},
      {"foo.", "foo.", "foo."},
      {"firefox-bin.desktop", "firefox-bin", "firefox"},
  };
  // leafKey gets the raw input too, since it normalizes on its own.
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeRef(c.in), c.ref) << c.in;
    EXPECT_EQ(leafKey(c.in), c.leaf) << c.in;
  }
}

TEST(ParseArtifactTest, RefusesWrongSchemaAndBadDocuments) {
  struct Case {
    std::string doc, error;
  };
  // A schema of 2, a missing schema and "null" all fail as a mismatch, with no prefix. Type errors
  // inside the document carry "parse mappings: ".
  const std::vector<Case> cases = {
      {R"({"schema":2,"apps":{}})", "mappings schema 2, want 1"},
      {R"({"apps":{}})", "mappings schema 0, want 1"},
      {"null", "mappings schema 0, want 1"},
      {R"({"schema":1,"apps":{"a":{"backends":{"nix":"a"}}}})",
       R"(parse mappings: json: cannot unmarshal string into field "backends" of type array)"},
      {R"({"schema":1,"apps":[]})",
       R"(parse mappings: json: cannot unmarshal array into field "apps" of type object)"},
      {R"({"schema":"1"})",
       R"(parse mappings: json: cannot unmarshal string into field "schema" of type int64)"},
      {"[1]", "parse mappings: json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto idx = parseArtifact(c.doc);
    ASSERT_FALSE(idx) << c.doc;
    EXPECT_EQ(idx.error().What(), c.error);
  }
  // Truncated JSON: only the start of the message is compared.
  auto broken = parseArtifact(R"({"schema":1,)");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().What(), ::testing::StartsWith("parse mappings: parse error"));
}

TEST(ParseArtifactTest, BuildsTablesAndIgnoresUnknownKeys) {
  // The alias carries spaces that normalizeRef trims, and the unknown "extra" key must not fail
  // the parse.
  auto idx = parseArtifact(MappingsDoc(R"({
    "org.example.App": {
      "aliases": [" example-app "], "hidden": true, "extra": 1,
      "backends": {"flatpak": ["org.example.App.desktop"], "nix": ["exampleapp"]},
      "blocked": {"snap": ["example-app-snap"]}
    }})"));
  ASSERT_TRUE(idx) << idx.error().What();
  EXPECT_EQ(idx->byRef.at(refKey("flatpak", "org.example.App")), "org.example.App");
  EXPECT_EQ(idx->byRef.at(refKey("nix", "exampleapp")), "org.example.App");
  EXPECT_EQ(idx->byRef.at(refKey("snap", "example-app-snap")), "org.example.App");
  EXPECT_EQ(idx->byAlias.at("example-app"), "org.example.App");
  EXPECT_TRUE(idx->hidden.contains("org.example.App"));
  EXPECT_TRUE(idx->blocked.contains(refKey("snap", "example-app-snap")));
  // Only references under "blocked" enter the blocked set. Backend references do not.
  EXPECT_FALSE(idx->blocked.contains(refKey("nix", "exampleapp")));
  // The id's own leaf equals its flatpak reference's leaf and stays.
  EXPECT_EQ(idx->byLeaf.at("app"), "org.example.App");
  // A reference with no dot, like "exampletool", becomes its own lowercased leaf. Blocked
  // references claim leaves as well.
  EXPECT_EQ(idx->byLeaf.at("exampleapp"), "org.example.App");
  EXPECT_EQ(idx->byLeaf.at("example-app-snap"), "org.example.App");
}

TEST(ParseArtifactTest, LeafClaimedByTwoApplicationsMapsToNone) {
  // Entries are read in key order, so each order of the claims is tried by naming.
  const std::vector<std::string> ids = {"a.one", "b.two", "c.three"};
  // The first two documents swap which id claims "foo.ripgrep" and "ripgrep", which share the leaf
  // "ripgrep". The third adds a later claim through "ripgrep-bin", and it must stay dropped. In
  // the fourth, the blocked "RipGrep" lowercases to the same leaf, against a.one's double claim.
  const std::vector<std::string> docs = {
      MappingsDoc(R"({"a.one":{"backends":{"nix":["foo.ripgrep"]}},
                      "b.two":{"backends":{"brew":["ripgrep"]}}})"),
      MappingsDoc(R"({"a.one":{"backends":{"brew":["ripgrep"]}},
                      "b.two":{"backends":{"nix":["foo.ripgrep"]}}})"),
      MappingsDoc(R"({"a.one":{"backends":{"nix":["foo.ripgrep"]}},
                      "b.two":{"backends":{"brew":["ripgrep"]}},
                      "c.three":{"backends":{"snap":["ripgrep-bin"]}}})"),
      MappingsDoc(R"({"a.one":{"backends":{"nix":["ripgrep","ripgrep-bin"]}},
                      "b.two":{"blocked":{"snap":["RipGrep"]}}})"),
  };
  for (const auto& doc : docs) {
    auto idx = parseArtifact(doc);
    ASSERT_TRUE(idx) << idx.error().What();
    EXPECT_FALSE(idx->byLeaf.contains("ripgrep")) << doc;
    EXPECT_EQ(idx->byLeaf.at("one"), "a.one");
  }
  // One application claiming a leaf many times keeps it.
  auto idx =
      parseArtifact(MappingsDoc(R"({"a.one":{"backends":{"nix":["ripgrep","ripgrep-bin"]}}})"));
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->byLeaf.at("ripgrep"), "a.one");
}

TEST(ParseAppinfoTest, EntriesUnchangedAndErrors) {
  // Appinfo values are kept as given: " GIMP " is not trimmed, an empty entry gives an empty name,
  // and the unknown "other" key does not fail the parse.
  auto info = parseAppinfo(R"({"schema":1,"locale":"de","apps":{
      "org.gimp.GIMP":{"name":" GIMP ","summary":"Edit images","homepage":"https://gimp.org",
                       "icon":"https://x/gimp.png","other":true},
      "org.example.Bare":{}}})");
  ASSERT_TRUE(info) << info.error().What();
  const auto& gimp = info->apps.at("org.gimp.GIMP");
  EXPECT_EQ(gimp.Name, " GIMP ");
  EXPECT_EQ(gimp.Summary, "Edit images");
  EXPECT_EQ(gimp.Homepage, "https://gimp.org");
  EXPECT_EQ(gimp.IconURL, "https://x/gimp.png");
  EXPECT_EQ(info->apps.at("org.example.Bare").Name, "");

  // The schema mismatch is unwrapped, but a bad field type gets the "parse appinfo: " prefix.
  auto wrong = parseAppinfo(R"({"schema":3,"apps":{}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(), "appinfo schema 3, want 1");
  auto bad = parseAppinfo(R"({"schema":1,"apps":{"x":{"name":7}}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            R"(parse appinfo: json: cannot unmarshal number into field "name" of type string)");
}

// Pins the seed's shape: seventeen applications, no aliases or blocked lists, and four entries
// with appimage references. Minted ids share one prefix. Every other id except one names itself as
// its sole flatpak reference and also has nix packages. Parsing it yields exactly one hidden id.
TEST(SeedTest, HoldsTheSeventeenApplications) {
  auto doc = Doc::parse(seedArtifact());
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["generated"], "2026-08-11T00:00:00Z");
  ASSERT_EQ(doc["apps"].size(), 17u);
  size_t appimages = 0;
  for (const auto& [id, e] : doc["apps"].items()) {
    EXPECT_FALSE(e.contains("aliases")) << id;
    EXPECT_FALSE(e.contains("blocked")) << id;
    if (e["backends"].contains("appimage")) ++appimages;
    if (e.value("minted", false)) {
      EXPECT_THAT(id, ::testing::StartsWith("io.velmora.catalog."));
    } else if (id != "io.velmora.Pellisk") {
      EXPECT_EQ(e["backends"]["flatpak"], Doc::array({id})) << id;
      EXPECT_TRUE(e["backends"].contains("nix")) << id;
    }
  }
  EXPECT_EQ(appimages, 4u);
  auto idx = parseArtifact(seedArtifact());
  ASSERT_TRUE(idx) << idx.error().What();
  EXPECT_TRUE(idx->hidden.contains("io.velmora.Pellisk"));
  EXPECT_EQ(idx->hidden.size(), 1u);
}

}  // namespace
}  // namespace vendaro::vendaromap
