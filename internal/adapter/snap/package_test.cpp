/*
 * Unit tests for toPackage. Each case turns a JSON snap document into a snapInfo through Decode,
 * then checks the package record built from it. Decode marks a decode error as a test failure but
 * still returns the partly filled record, so the checks that follow still run. One test feeds a
 * fully populated document and checks every mapped field. The other runs a table of sparse
 * documents through the fallback rules for name, icon, homepage, developer and verification, and
 * checks that absent apps and categories give empty lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/snap/snap.hpp"

namespace vendaro::snap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

snapInfo Decode(const std::string& json) {
  snapInfo s;
  auto st = platform::DecodeJson(json, s);
  EXPECT_TRUE(st) << st.error().What();
  return s;
}

TEST(ToPackageTest, EveryFieldOfARichDocument) {
  const snapInfo s = Decode(R"({
    "name": "krita", "title": "Krita", "summary": "Digital painting",
    "description": "  Paint freely.\n\nWith brushes.\n\n\n\n  \n\nAnd layers. ",
    "version": "5.2.2", "revision": "101", "type": "app", "license": "GPL-3.0+",
    "website": "", "icon": "https://dashboard.snapcraft.io/icon.png",
    "download-size": 250, "installed-size": 900,
    "publisher": {"username": "kde", "display-name": "KDE", "validation": "verified"},
    "media": [{"type": "screenshot", "url": "https://s/1.png"},
              {"type": "icon", "url": "https://s/icon.svg"},
              {"type": "screenshot", "url": "https://s/2.png"}],
    "links": {"website": ["https://krita.org", "https://kde.org"], "donations": ["https://fund"],
              "contact": ["https://help"], "issues": ["https://bugs"], "source": ["https://git"]},
    "apps": [{"name": "krita", "desktop-file": "/var/lib/snapd/desktop/applications/krita_krita.desktop"},
             {"name": "cli"}],
    "categories": [{"name": "art-and-design"}, {"name": "featured"}, {"name": "photo-and-video"}],
    "channel": "stable"
  })");
  // In this document the icon media item beats the https top-level icon. The website links entry
  // is used because "website" is the empty string, and only the first of its two URLs is taken.
  const api::Package p = toPackage(s);
  EXPECT_EQ(p.ID, "krita");
  EXPECT_EQ(p.Name, "Krita");
  EXPECT_EQ(p.Summary, "Digital painting");
  EXPECT_EQ(p.Description, s.description);
  EXPECT_EQ(p.Version, "5.2.2");
  EXPECT_EQ(p.Backend, "snap");
  EXPECT_EQ(p.AppID, "krita");
  EXPECT_EQ(p.IconURL, "https://s/icon.svg");
  EXPECT_EQ(p.Homepage, "https://krita.org");
  EXPECT_EQ(p.License, "GPL-3.0+");
  EXPECT_EQ(p.Size, 250);
  EXPECT_EQ(p.InstalledSize, 900);
  // Only the "krita" app has a desktop file, so the "cli" app adds no ID.
  EXPECT_THAT(p.DesktopIDs, ElementsAre("krita_krita.desktop"));
  ASSERT_TRUE(p.AppStream);
  const api::AppStream& as = *p.AppStream;
  EXPECT_EQ(as.Developer, "KDE");
  // This expectation fixes categoriesOf's output, and its order, for these three section names.
  EXPECT_THAT(as.Categories, ElementsAre("Graphics", "Photography", "AudioVideo", "Video"));
  ASSERT_EQ(as.Screenshots.size(), 2u);
  EXPECT_EQ(as.Screenshots[0].URL, "https://s/1.png");
  EXPECT_EQ(as.Screenshots[1].URL, "https://s/2.png");
  EXPECT_EQ(as.OriginRemote, "Snap Store");
  // The leading and trailing spaces, the four-newline run and the whitespace-only chunk in the
  // description check both trimming and the dropping of empty paragraphs.
  EXPECT_THAT(as.Paragraphs, ElementsAre("Paint freely.", "With brushes.", "And layers."));
  EXPECT_EQ(as.DonationURL, "https://fund");
  EXPECT_EQ(as.HelpURL, "https://help");
  EXPECT_EQ(as.BugtrackerURL, "https://bugs");
  EXPECT_EQ(as.VCSBrowserURL, "https://git");
  EXPECT_TRUE(as.Verified);
  EXPECT_EQ(as.VerifiedBy, "KDE on Snapcraft");
}

TEST(ToPackageTest, FallbacksOfASparseDocument) {
  struct Case {
    std::string json;
    std::string name, icon, homepage, developer;
    bool verified;
  } cases[] = {
      {R"({"name":"x"})", "x", "", "", "", false},
      {R"({"name":"x","icon":"https://i/x.png","website":"https://x.org","publisher":null})", "x",
       "https://i/x.png", "https://x.org", "", false},
      {R"({"name":"x","icon":"http://i/x.png","links":{"website":[]}})", "x", "", "", "", false},
      {R"({"name":"x","icon":"HTTPS://i/x.png","publisher":{"display-name":"P","validation":"starred"}})",
       "x", "", "", "P", false},
  };
  for (const auto& c : cases) {
    // Each failure is labelled with the JSON of its row.
    SCOPED_TRACE(c.json);
    const api::Package p = toPackage(Decode(c.json));
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.IconURL, c.icon);
    EXPECT_EQ(p.Homepage, c.homepage);
    ASSERT_TRUE(p.AppStream);
    EXPECT_EQ(p.AppStream->Developer, c.developer);
    EXPECT_EQ(p.AppStream->Verified, c.verified);
    // No row is verified, so VerifiedBy must stay empty.
    EXPECT_EQ(p.AppStream->VerifiedBy, "");
    EXPECT_EQ(p.AppStream->OriginRemote, "Snap Store");
    EXPECT_THAT(p.AppStream->Categories, IsEmpty());
    EXPECT_THAT(p.DesktopIDs, IsEmpty());
  }
}

}  // namespace
}  // namespace vendaro::snap
