/*
 * Checks the backend's catalogue and installed-app queries against rows written straight into its
 * database. The fixture builds the backend before each test, then Entry adds catalogue rows and
 * Installed adds installed rows, with Placeholders keeping the extra column list and its question
 * marks in step. Each test reads rows back through Search, SearchByCategory, ListCategories,
 * GetDetails and ListInstalled and compares the IDs and fields it gets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/adapter/appimage/fixture_test.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::appimage {
namespace {

using testing::Bg;
using ::testing::ElementsAre;
using testing::ErrText;
using ::testing::IsEmpty;

// One ", ?" per extra value, so n = 2 gives ", ?, ?"; the leading comma follows the last fixed
// value of the VALUES list.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += ", ?";
  return out;
}

class QueriesTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Rows are inserted only after Build succeeds; the assertion ends the test otherwise.
    ASSERT_TRUE(Build());
  }
  void Entry(const std::string& id, const std::string& description, const std::string& categories,
             const std::string& icon = "", bool unresolvable = false) {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO appimage_catalog (id, name, description, categories, download_url, "
        "zsync_url, homepage, icon_url, github_repo, refreshed_at, unresolvable_at) VALUES "
        "(?, ?, ?, ?, '', '', ?, ?, '', 'x', ?)",
        {id, id, description, categories, "https://" + id + ".example", icon,
         unresolvable ? storage::Value("2026-03-01 12:00:00 +0000 UTC") : storage::Value()}));
  }
  // extra_cols must begin with a comma and name one column per value of extra, in the same order.
  void Installed(const std::string& name, const std::string& extra_cols = "",
                 const storage::Args& extra = {}) {
    // Binds the five leading placeholders in order; the version is always "2.0".
    storage::Args args = {name, "Display " + name, "/apps/" + name + ".AppImage",
                          "/d/" + name + ".desktop", "2.0"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(
        db_->Exec("INSERT INTO appimages (name, display_name, appimage_path, "
                  "desktop_file, icon_paths, source_url, zsync_url, version, "
                  "installed_at" +
                      extra_cols +
                      ") VALUES (?, ?, ?, ?, 'null', 'https://e', '', ?, "
                      "'2026-03-01T12:00:00Z'" +
                      Placeholders(extra.size()) + ")",
                  args));
  }
  std::vector<std::string> Ids(const std::vector<api::SearchResult>& results) {
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(r.ID);
    return ids;
  }
};

TEST_F(QueriesTest, SearchMatchesNameOrDescriptionIgnoringCaseAndHidesUnresolvable) {
  Entry("KRITA", "<p>Digital painting.</p><p>More text.</p>", R"(["Graphics","Utility"])",
        "krita/icons/128x128/krita.png");
  Entry("Gimp", "image editor with paint tools", R"(["GraphicsEditor"])");
  Entry("Dead", "paint", R"(["Graphics"])", "", true);

  // The query is trimmed and matched without regard to case, against name or description; Dead
  // matches but is left out because unresolvable_at is set.
  auto hits = backend_->Search(Bg(), "  paint ").value();
  EXPECT_THAT(Ids(hits), ElementsAre("Gimp", "KRITA"));
  const auto& k = hits[1];
  EXPECT_EQ(k.Backend, "appimage");
  EXPECT_EQ(k.AppID, "KRITA");
  EXPECT_EQ(k.Source, "appimagehub");
  EXPECT_FALSE(k.Installed);
  // The summary is the first paragraph with its tags removed; the description joins all paragraphs
  // with newlines.
  EXPECT_EQ(k.Summary, "Digital painting.");
  EXPECT_EQ(k.Description, "Digital painting.\nMore text.");
  EXPECT_EQ(k.Homepage, "https://KRITA.example");
  // A relative icon path is joined under kHubRoot plus "/database/".
  EXPECT_EQ(k.IconURL, std::string(kHubRoot) + "/database/krita/icons/128x128/krita.png");
  EXPECT_EQ(hits[0].Description, "");  // equal to the summary
  EXPECT_THAT(Ids(backend_->Search(Bg(), "krita").value()), ElementsAre("KRITA"));
  // A query of only whitespace yields nothing rather than every entry.
  EXPECT_THAT(backend_->Search(Bg(), " \t").value(), IsEmpty());

  // A quote in the query is data, not SQL.
  EXPECT_THAT(backend_->Search(Bg(), "' OR 1=1 --").value(), IsEmpty());
}

TEST_F(QueriesTest, SearchStopsAtTwoHundredResults) {
  // Ids app000 to app204: the result is cut at 200, starting with app000.
  for (int i = 0; i < 205; ++i) Entry(fmt::format("app{:03d}", i), "tool", "null");
  auto hits = backend_->Search(Bg(), "tool").value();
  ASSERT_EQ(hits.size(), 200u);
  EXPECT_EQ(hits.front().ID, "app000");
}

TEST_F(QueriesTest, CategoriesMatchWholeElementsAndListMembers) {
  Entry("A", "", R"(["Graphics","Utility"])");
  Entry("B", "", R"(["GraphicsEditor"])");
  // C's element " Utility " still counts toward Utility and its empty element adds no category;
  // D's text is not JSON and gives none.
  Entry("C", "", R"([" Utility ",""])");
  Entry("D", "", "not json");
  Entry("E", "", R"(["Graphics"])", "", true);

  // Trimmed and case-blind, but whole elements only: B's GraphicsEditor does not match graphics,
  // and the unresolvable E is hidden.
  EXPECT_THAT(Ids(backend_->SearchByCategory(Bg(), " graphics ").value()), ElementsAre("A"));
  EXPECT_THAT(backend_->SearchByCategory(Bg(), "").value(), IsEmpty());

  auto cats = backend_->ListCategories(Bg()).value();
  // Sorted here because the order ListCategories returns is not asserted.
  std::sort(cats.begin(), cats.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  ASSERT_EQ(cats.size(), 3u);
  EXPECT_EQ(cats[0].Name, "Graphics");
  EXPECT_THAT(cats[0].Apps, ElementsAre("appimage|A"));
  EXPECT_EQ(cats[1].Name, "GraphicsEditor");
  EXPECT_EQ(cats[2].Name, "Utility");
  EXPECT_EQ(cats[2].Count, 2);
  EXPECT_THAT(cats[2].Apps, ElementsAre("appimage|A", "appimage|C"));
}

TEST_F(QueriesTest, DetailsPreferTheCatalogueThenTheInstalledAppImage) {
  Entry("Both", "catalogue text", "null");
  Entry("Dead", "hidden but known", "null", "", true);
  Installed("Both");
  Installed(
      "Local", ", appstream_summary, appstream_description, appstream_icon, appstream_json",
      {"embedded summary", "embedded description", "file:///icon.png", R"({"developer":"Dev"})"});

  auto both = backend_->GetDetails(Bg(), "Both").value();
  EXPECT_EQ(both.Summary, "catalogue text");
  // Details from the catalogue carry no version, though the installed row has 2.0.
  EXPECT_EQ(both.Version, "");
  // Unlike Search, GetDetails still finds an unresolvable entry.
  EXPECT_EQ(backend_->GetDetails(Bg(), "Dead").value().Summary, "hidden but known");

  auto local = backend_->GetDetails(Bg(), "Local").value();
  EXPECT_EQ(local.Name, "Display Local");
  EXPECT_EQ(local.Version, "2.0");
  EXPECT_EQ(local.Summary, "embedded summary");
  EXPECT_EQ(local.Description, "embedded description");
  EXPECT_EQ(local.IconURL, "file:///icon.png");
  ASSERT_TRUE(local.AppStream);
  EXPECT_EQ(local.AppStream->Developer, "Dev");

  auto missing = backend_->GetDetails(Bg(), "Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), R"(package not found: "Nope")");
  // The error quotes the id in its text and still matches ErrPackageNotFound through platform::Is.
  EXPECT_TRUE(platform::Is(missing.error(), api::ErrPackageNotFound()));
}

TEST_F(QueriesTest, InstalledListInNameOrderWithDesktopIdsAndScope) {
  Installed("b");
  Installed("a");
  // An empty desktop_file and an installed_at that is not RFC 3339.
  ASSERT_TRUE(
      db_->Exec("UPDATE appimages SET desktop_file = '', installed_at = 'bad' "
                "WHERE name = 'a'"));
  auto list = backend_->ListInstalled(Bg()).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "a");
  EXPECT_THAT(list[0].DesktopIDs, IsEmpty());
  EXPECT_TRUE(list[0].InstalledAt.IsZero());
  // The desktop ID is the base name of desktop_file.
  EXPECT_THAT(list[1].DesktopIDs, ElementsAre("b.desktop"));
  // The Unix seconds of the installed_at text that Installed writes.
  EXPECT_EQ(list[1].InstalledAt.Unix(), 1772366400);
  EXPECT_EQ(list[1].Scope, "user");
  EXPECT_FALSE(list[1].AutoUpdates);
  EXPECT_EQ(ErrText(backend_->lookupInstalledFull("zzz")), R"(package not found: "zzz")");
}

}  // namespace
}  // namespace vendaro::appimage
