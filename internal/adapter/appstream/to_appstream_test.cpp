/*
 * Tests turning a parsed catalogue component into the API's AppStream record: locale choice,
 * content-rating ages, verification text and icon lookup. They also check that a parse keeping
 * only the chosen locales' texts derives the same values as a full parse. Most cases read
 * testdata/catalogue.xml through Maps. Others build Component values by hand, or generate
 * catalogue XML with fmt and parse it twice from memory. The locale-filtered cases compare whole
 * records through their JSON encoding, along with picked names, summary and description, and icon
 * paths. Icon cases write empty files into a TempDir laid out as size folders such as 64x64 and
 * 128x128.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appstream/component.hpp"
#include "internal/adapter/appstream/parser.hpp"
#include "internal/adapter/appstream/test_fixtures.hpp"

namespace vendaro::appstream {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

// Takes the first component of the shared test catalogue; at() throws if the catalogue yields no
// components.
Component Maps() { return ParseFile("testdata/catalogue.xml")->Components.at(0); }

TEST(ToAppStream, CatalogueEntry) {
  const Component c = Maps();
  // Locales are given most specific first, so "de_DE" then "de" picks the German texts; the
  // developer, paragraphs and release notes below come out in German.
  const auto a = c.ToAppStream("/ignored", "flathub", {"de_DE", "de"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Developer, "Das Beispielprojekt");
  EXPECT_EQ(a->ProjectGroup, "GNOME");
  EXPECT_THAT(a->Categories, ElementsAre("Utility", "AudioVideo"));
  EXPECT_THAT(a->Keywords, ElementsAre("map", "route"));
  EXPECT_EQ(a->OriginRemote, "flathub");
  EXPECT_EQ(a->ContentRating, "oars-1.1");
  EXPECT_EQ(a->ContentRatingAge, 13);
  EXPECT_THAT(a->Translations, ElementsAre("maps"));
  EXPECT_THAT(a->Paragraphs, ElementsAre("Karten für die ganze Welt."));
  EXPECT_EQ(a->HelpURL, "https://help.example.org/maps");
  EXPECT_EQ(a->DonationURL, "https://example.org/donate");
  EXPECT_EQ(a->BugtrackerURL, "https://bugs.example.org");
  EXPECT_EQ(a->VCSBrowserURL, "https://git.example.org/maps");
  EXPECT_EQ(a->TranslateURL, "https://l10n.example.org");
  EXPECT_EQ(a->ContributeURL, "https://example.org/join");
  EXPECT_TRUE(a->Verified);
  EXPECT_EQ(a->VerifiedBy, "example.org");  // the metadata value wins, trimmed

  ASSERT_EQ(a->Screenshots.size(), 2u);  // the unsized thumbnail alone is skipped
  EXPECT_EQ(a->Screenshots[0].URL, "https://img.example.org/s1.png");
  EXPECT_EQ(a->Screenshots[0].Thumbnail, "https://img.example.org/s1-752.png");
  EXPECT_EQ(a->Screenshots[0].Caption, "Hauptfenster");
  EXPECT_EQ(a->Screenshots[1].URL, "https://img.example.org/s3-300.png");
  EXPECT_EQ(a->Screenshots[1].Thumbnail, "https://img.example.org/s3-300.png");

  ASSERT_EQ(a->Releases.size(), 2u);
  EXPECT_EQ(a->Releases[0].Version, "45.1");
  EXPECT_EQ(a->Releases[0].Date, "2023-11-02");
  EXPECT_EQ(a->Releases[0].Notes, "Behebt einen Absturz.");
  // The second release's date stays the raw timestamp text; it is not turned into a calendar date.
  EXPECT_EQ(a->Releases[1].Date, "1695168000");
  EXPECT_EQ(a->Releases[1].Notes, "");

  // With no locales the untranslated texts are used throughout.
  const auto untranslated = c.ToAppStream("", "flathub", {});
  EXPECT_EQ(untranslated->Developer, "The Example Project");
  // List items are joined into one paragraph, each with a bullet and separated by a line feed, so
  // three paragraphs come out where the description has two paragraphs and a list.
  EXPECT_THAT(untranslated->Paragraphs,
              ElementsAre("Maps gives you quick access to maps all across the world.",
                          "• one\n• two", "It is free."));
  // Several note paragraphs of one release are joined with a single line feed.
  EXPECT_EQ(untranslated->Releases[0].Notes, "Fixes a crash.\nFaster search.");

  // Unlike Paragraphs, the description here keeps the XML's own whitespace: paragraphs are split
  // by blank lines and the list items keep their indentation.
  const auto [summary, description] = c.SummaryDescription({});
  EXPECT_EQ(summary, "Find places & routes");
  EXPECT_EQ(description,
            "Maps gives you quick access to maps all across the world.\n\n"
            "      \n        one\n\n        two\n\n      \n      It is free.");
}

// Links, a content rating, translations and verification values alone are not displayable, so no
// record is made. Once a legacy developer name is set, a record comes out and "intense" cartoon
// violence resolves to age 6.
TEST(ToAppStream, NoneWithoutDisplayableContent) {
  Component c;
  c.URLs = {{"help", "https://h"}};
  c.ContentRating = {"oars-1.1", {{"violence-cartoon", "intense"}}};
  c.Translations = {{"de"}};
  c.Custom.Values = {{"flathub::verification::verified", "true"}};
  EXPECT_FALSE(c.ToAppStream("", "r").has_value());
  c.DeveloperLegacy = {{"", "Dev"}};
  const auto a = c.ToAppStream("", "r");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Developer, "Dev");
  EXPECT_EQ(a->ContentRatingAge, 6);
}

// The age is the largest among known attribute and value pairs. For example, mild cartoon violence
// and moderate alcohol give 13. Unknown ids give 0, as do ids or values that differ in case.
// Values are trimmed, so " mild\n" counts as mild (15 for social-audio), and an empty list gives
// 0.
TEST(ContentRatingAge, LargestAgeOfKnownAttributes) {
  struct Case {
    std::vector<contentAttribute> attrs;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {{{"violence-cartoon", "mild"}, {"drugs-alcohol", "moderate"}}, 13},
      {{{"violence-bloodshed", "none"}}, 0},
      {{{"unknown-attr", "intense"}}, 0},
      {{{"social-info", "mild"}, {"money-gambling", "intense"}}, 18},
      {{{"Violence-cartoon", "intense"}, {"sex-themes", "Intense"}}, 0},  // exact ids and values
      {{{"social-audio", " mild\n"}}, 15},
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contentRatingAge(c.attrs), c.want) << ::testing::PrintToString(c.attrs.size());
  }
}

// Verification needs the value "true"; "yes" does not count, and true together with false gives
// unverified. With the login_provider method, the text is "<login name> on <provider>", where
// github shows as GitHub, gnome_gitlab as GitLab and any other provider as given. Without a
// provider the text is the login name alone; without a login name, and with the manual method, it
// is empty.
TEST(ApplyVerification, MethodsAndProviders) {
  const std::string p = "flathub::verification::";
  struct Case {
    std::vector<customValue> values;
    bool verified;
    std::string by;
  };
  const std::vector<Case> cases = {
      {{{p + "verified", "true"},
        {p + "method", "login_provider"},
        {p + "login_provider", "github"},
        {p + "login_name", "octo"}},
       true,
       "octo on GitHub"},
      {{{p + "verified", "true"},
        {p + "method", "login_provider"},
        {p + "login_provider", "gnome_gitlab"},
        {p + "login_name", "g"}},
       true,
       "g on GitLab"},
      {{{p + "verified", "true"},
        {p + "method", "login_provider"},
        {p + "login_provider", "forge"},
        {p + "login_name", "f"}},
       true,
       "f on forge"},
      {{{p + "verified", "true"}, {p + "method", "login_provider"}, {p + "login_name", "solo"}},
       true,
       "solo"},
      {{{p + "verified", "true"},
        {p + "method", "login_provider"},
        {p + "login_provider", "github"}},
       true,
       ""},
      {{{p + "verified", "true"}, {p + "method", "manual"}}, true, ""},
      {{{p + "verified", "yes"}, {p + "method", "website"}, {p + "website", "x.org"}}, false, ""},
      {{{p + "verified", "true"}, {p + "verified", "false"}}, false, ""},
  };
  for (const auto& c : cases) {
    api::AppStream a;
    applyVerification(a, c.values);
    EXPECT_EQ(a.Verified, c.verified) << c.by;
    EXPECT_EQ(a.VerifiedBy, c.by);
  }
}

TEST(Icons, ByKindAndSize) {
  TempDir dir;
  dir.Write("64x64/org.example.Maps.png", "png");
  dir.Write("128x128/org.example.Maps.png", "png");
  dir.Write("128x128/unsized.png", "png");
  const Component c = Maps();

  // Both sizes exist on disk; the 128 one is chosen as the widest cached icon.
  EXPECT_EQ(c.IconPath(dir.path()), "file://" + dir.path() + "/128x128/org.example.Maps.png");
  // Without a cache directory, or with one that does not exist, the remote icon's URL is used.
  EXPECT_EQ(c.IconPath(""), "https://img.example.org/128/maps.png");
  EXPECT_EQ(c.IconPath("/nonexistent"), "https://img.example.org/128/maps.png");
  const auto paths = c.IconPaths(dir.path());
  ASSERT_TRUE(paths.has_value());
  // IconPaths maps each available width to its path: here 64 and 128.
  EXPECT_EQ(paths->size(), 2u);
  EXPECT_EQ(paths->at(64), "file://" + dir.path() + "/64x64/org.example.Maps.png");
  EXPECT_EQ(paths->at(128), "file://" + dir.path() + "/128x128/org.example.Maps.png");
  EXPECT_EQ(c.IconPaths("")->at(64), "https://img.example.org/64/maps.png");

  struct Case {
    std::vector<icon> icons;
    std::string want;
  };
  // A stock icon gives its name, and an empty stock name yields to the next icon. An unsized
  // cached icon is looked up in the 128x128 folder, and a sized cached icon beats an unsized one.
  // A name climbing out with ".." gives nothing, as does an empty icon list.
  const std::vector<Case> cases = {
      {{{"stock", 0, 0, "maps"}}, "maps"},
      {{{"stock", 0, 0, ""}, {"stock", 0, 0, "second"}}, "second"},
      {{{"cached", 0, 0, "unsized.png"}}, "file://" + dir.path() + "/128x128/unsized.png"},
      {{{"cached", 128, 128, "org.example.Maps.png"}, {"cached", 0, 0, "unsized.png"}},
       "file://" + dir.path() + "/128x128/org.example.Maps.png"},
      // The widest cached icon is missing on disk: no other cached icon is tried.
      {{{"cached", 64, 64, "org.example.Maps.png"},
        {"cached", 256, 256, "gone.png"},
        {"stock", 0, 0, "s"}},
       "s"},
      {{{"cached", 128, 128, "../128x128/org.example.Maps.png"}}, ""},
      {{}, ""},
  };
  for (const auto& tc : cases) {
    Component x;
    x.Icons = tc.icons;
    EXPECT_EQ(x.IconPath(dir.path()), tc.want);
  }
  Component none;
  none.Icons = {{"stock", 0, 0, "maps"}};
  // With only stock icons there is no per-size map at all.
  EXPECT_FALSE(none.IconPaths(dir.path()).has_value());
}

// A parse that keeps only the chosen locales' texts gives every derived value as a full one.
TEST(ParseForLocales, GivesTheSameResultsAsAFullParse) {
  TempDir dir;
  dir.Write("64x64/org.example.Maps.png", "png");
  // Each locale set gets its own full and filtered parse; the empty set selects the untranslated
  // texts.
  for (const Locales& locales : {Locales{}, Locales{"de_DE", "de"}, Locales{"fr"}}) {
    const Component full = Maps();
    Component small;
    (void)ParseFileEach(
        "testdata/catalogue.xml",
        [&](Component&& c) {
          // Only the component matching the full parse's first one is kept from the filtered
          // parse.
          if (c.ID == full.ID) small = std::move(c);
        },
        &locales);
    // After filtering, a single name remains: the one the locales select.
    EXPECT_EQ(small.Names.size(), 1u);
    auto json = [&](const Component& c) {
      // The record is dereferenced unchecked, so this component must always have displayable
      // content.
      return platform::EncodeJson(*c.ToAppStream("", "flathub", locales));
    };
    EXPECT_EQ(json(small), json(full));
    EXPECT_EQ(pickLocalizedText(small.Names, locales), pickLocalizedText(full.Names, locales));
    EXPECT_EQ(small.SummaryDescription(locales), full.SummaryDescription(locales));
    EXPECT_EQ(small.IconPath(dir.path()), full.IconPath(dir.path()));
  }
}

// Translations of one list that come apart (other elements, other lists, new screenshots and
// releases, the next component between them) are chosen among as a full parse would choose.
TEST(ParseForLocales, TranslationsApartChooseAsAFullParse) {
  // Each screenshot carries captions in fr, untranslated, de_AT and de, in that order. {0} becomes
  // the screenshot's index, so a wrongly picked caption shows both its language and which
  // screenshot it came from.
  const std::string shot =
      "<screenshot><caption xml:lang='fr'>f{0}</caption><image>https://x/{0}</image>"
      "<caption>u{0}</caption><caption xml:lang='de_AT'>a{0}</caption>"
      "<caption xml:lang='de'>d{0}</caption></screenshot>";
  std::string shots;
  // fmt::runtime is needed because the template is not a compile-time format string; nine
  // screenshots per component give translations spread far apart.
  for (int i = 0; i < 9; ++i) shots += fmt::format(fmt::runtime(shot), i);
  // The names come in another order in each component.
  const std::string names[] = {"<name xml:lang='de'>Karten</name>", "<name>Maps</name>",
                               "<name xml:lang='fr'>Cartes</name>"};
  // {0} is the component index, {1} the screenshots and {2}..{4} the three names in rotated order.
  // Summaries and developer names are split by other elements. The first release lists its
  // untranslated description first and the second its German one first.
  const std::string component =
      "<component><id>org.example.App{0}</id>{2}<summary>s{0}</summary>{3}"
      "<developer_name>D{0}</developer_name><summary xml:lang='fr'>f{0}</summary>{4}"
      "<developer_name xml:lang='de'>E{0}</developer_name><screenshots>{1}</screenshots>"
      "<releases><release version='1'><description><p>u</p></description>"
      "<description xml:lang='de'><p>d{0}</p></description></release>"
      "<release version='2'><description xml:lang='de'><p>e{0}</p></description>"
      "<description><p>v</p></description></release></releases></component>";
  // Three such components, then three of names alone, whose first names follow right after
  // the last names of the one before.
  std::string xml = "<components>";
  // Components 0–2 are full and 3–5 hold names only. For example, component 2 ends with the
  // untranslated name and component 3 starts with the German one, since names[(2+2)%3] and
  // names[3%3] are adjacent entries.
  for (int i = 0; i < 6; ++i) {
    const std::string format =
        i < 3 ? component : "<component><id>org.example.Only{0}</id>{2}{3}{4}</component>";
    xml += fmt::format(fmt::runtime(format), i, shots, names[i % 3], names[(i + 1) % 3],
                       names[(i + 2) % 3]);
  }
  xml += "</components>";
  // de_AT matches captions exactly, while "it" matches nothing, so untranslated texts must be
  // chosen.
  for (const Locales& locales :
       {Locales{}, Locales{"de_DE", "de"}, Locales{"de_AT"}, Locales{"fr"}, Locales{"it"}}) {
    // Each parse consumes its reader, so the same XML gets two readers.
    platform::gzip::MemoryReader full_in(xml), small_in(xml);
    std::vector<Component> full, small;
    ASSERT_TRUE(ParseEach(full_in, [&](Component&& c) { full.push_back(std::move(c)); }));
    ASSERT_TRUE(ParseEach(
        small_in, [&](Component&& c) { small.push_back(std::move(c)); }, &locales));
    // Filtering drops texts, never components: all six still come out.
    ASSERT_EQ(small.size(), 6u);
    for (size_t i = 0; i < small.size(); ++i) {
      auto json = [&](const Component& c) {
        const auto a = c.ToAppStream("", "flathub", locales);
        // "none" stands for a component without a record, so both parses are compared even then.
        return a ? platform::EncodeJson(*a) : std::string("none");
      };
      EXPECT_EQ(json(small[i]), json(full[i])) << i;
      EXPECT_EQ(pickLocalizedText(small[i].Names, locales),
                pickLocalizedText(full[i].Names, locales))
          << i;
      EXPECT_EQ(small[i].SummaryDescription(locales), full[i].SummaryDescription(locales));
    }
  }
}

}  // namespace
}  // namespace vendaro::appstream
