// The four lookups over the seed and over documents loaded from a cache.
#include <gtest/gtest.h>

#include "internal/adapter/vendaromap/test_support.hpp"
#include "internal/adapter/vendaromap/vendaromap.hpp"

namespace vendaro::vendaromap {
namespace {

using testing::AppinfoDoc;
using testing::KeyPair;
using testing::MappingsDoc;
using testing::TempDir;
using testing::WaitableLog;
using testing::WriteCached;

class LookupsTest : public ::testing::Test {
 protected:
  // A loaded map over the cache directory (the seed while it is empty).
  std::shared_ptr<Map> Loaded() {
    Options opts;
    opts.public_key = key_.PublicBase64();
    auto m = New("", dir_.path(), log_.logger(), opts);
    EXPECT_TRUE(m);
    (*m)->Load();
    return *m;
  }

  KeyPair key_;
  TempDir dir_;
  WaitableLog log_;
};

TEST_F(LookupsTest, WithoutDataEveryLookupAnswersAsWithoutAMap) {
  auto m = New("", dir_.path(), log_.logger(), Options{.public_key = key_.PublicBase64()});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->GroupKey("nix", "firefox-bin", "firefox"), "firefox");
  EXPECT_FALSE((*m)->Suppressed("flatpak", "io.velmora.Pellisk"));
  EXPECT_FALSE((*m)->Hidden("io.velmora.Pellisk"));
  EXPECT_FALSE((*m)->Describe("org.mozilla.firefox"));
}

TEST_F(LookupsTest, SeedGroupsOffersOfOneApplication) {
  auto m = Loaded();
  EXPECT_TRUE(m->fetchedAt().IsZero());
  struct Case {
    std::string backend, ref, canonical, want;
  };
  const std::vector<Case> cases = {
      {"nix", "firefox-bin.desktop", "firefox", "org.mozilla.firefox"},  // byRef
      {"snap", "firefox", "firefox", "org.mozilla.firefox"},             // byLeaf
      {"flatpak", " org.gimp.GIMP ", "gimp", "org.gimp.GIMP"},
      {"appimage", "Krita", "krita", "org.kde.krita"},
      {"brew", "jq", "jq", "io.velmora.catalog.jq"},
      {"snap", "unknown-tool", "unknown-tool", "unknown-tool"},
      // The canonical key is looked up as given, never put into leaf form here.
      {"snap", "x", "Firefox", "Firefox"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m->GroupKey(c.backend, c.ref, c.canonical), c.want) << c.backend << " " << c.ref;
  }
  EXPECT_TRUE(m->Hidden("io.velmora.Pellisk"));
  EXPECT_TRUE(m->Suppressed("flatpak", "io.velmora.Pellisk"));
  EXPECT_FALSE(m->Hidden("org.mozilla.firefox"));
  EXPECT_FALSE(m->Suppressed("flatpak", "org.mozilla.firefox"));
  EXPECT_FALSE(m->Describe("org.mozilla.firefox"));
  EXPECT_FALSE(log_.Has("level=WARN"));  // no cache yet is not worth a warning
}

TEST_F(LookupsTest, BlockedHiddenAliasesAndAppinfoFromTheCache) {
  WriteCached(dir_.path(), "mappings.json.gz", MappingsDoc(R"({
      "org.example.Secret": {"hidden": true, "aliases": ["secret-alias"],
                             "backends": {"flatpak": ["org.example.Secret"]}},
      "org.example.Editor": {"aliases": ["edit"], "backends": {"nix": ["editor"]},
                             "blocked": {"snap": ["editor-snap"]}}})"),
              key_);
  WriteCached(dir_.path(), "appinfo.json.gz",
              AppinfoDoc(R"({"org.example.Editor":{"name":"Editor","icon":"https://i/e.png"}})"),
              key_);
  auto m = Loaded();
  EXPECT_FALSE(m->fetchedAt().IsZero());

  // A blocked offer groups with its application and is dropped at the same time.
  EXPECT_EQ(m->GroupKey("snap", "editor-snap", "editor-snap"), "org.example.Editor");
  EXPECT_TRUE(m->Suppressed("snap", "editor-snap"));
  EXPECT_FALSE(m->Suppressed("nix", "editor"));
  // An alias counts for every backend.
  EXPECT_EQ(m->GroupKey("brew", "edit", "edit"), "org.example.Editor");

  // Offers listed for a hidden application are dropped; one that reaches it only through
  // an alias or its leaf is not, but its group is hidden.
  EXPECT_TRUE(m->Suppressed("flatpak", "org.example.Secret"));
  EXPECT_EQ(m->GroupKey("snap", "secret-alias", "secret-alias"), "org.example.Secret");
  EXPECT_FALSE(m->Suppressed("snap", "secret-alias"));
  EXPECT_EQ(m->GroupKey("snap", "secret", "secret"), "org.example.Secret");
  EXPECT_FALSE(m->Suppressed("snap", "secret"));
  EXPECT_TRUE(m->Hidden("org.example.Secret"));
  EXPECT_FALSE(m->Hidden("org.example.secret"));

  auto info = m->Describe("org.example.Editor");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Editor");
  EXPECT_EQ(info->IconURL, "https://i/e.png");
  EXPECT_FALSE(m->Describe("org.example.Secret"));
  // The seed is not in use: its applications are unknown.
  EXPECT_EQ(m->GroupKey("nix", "firefox", "firefox"), "firefox");
}

}  // namespace
}  // namespace vendaro::vendaromap
