// Ranking, identity keys, grouping and the federated search requests.
#include "internal/core/service/search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "internal/core/service/vendaro.hpp"
#include "internal/platform/strings.hpp"
#include "internal/testkit/testkit.hpp"

namespace vendaro::service {
namespace {

using platform::Context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::bg;
using testkit::FacadeFixture;
using testkit::Hit;
using testkit::NewFake;

// Gives the hit an AppStream record holding only these keywords, so searchScore's 25 points per
// matching keyword can be checked.
api::SearchResult WithKeywords(api::SearchResult hit, std::vector<std::string> keywords) {
  hit.AppStream.emplace();
  hit.AppStream->Keywords = std::move(keywords);
  return hit;
}

std::vector<std::string> Ids(const std::vector<api::SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.ID);
  return out;
}

// Each query is normalised here the way rankSearch does it, because searchScore expects q already
// trimmed and lower-cased.
TEST(SearchScoreTest, Scores) {
  struct Case {
    const char* name;
    std::string query;
    api::SearchResult hit;
    int score;
  };
  // Worked case: for "image edit" against GIMP, the first term scores 10 for "images" in the
  // summary and 25 for keyword "Image". The second scores 10 for "edit" in the summary and 25 for
  // "Editing". The name and id contain neither term.
  const std::vector<Case> cases = {
      {"exact name, prefix, contains, term in name and id", "editor",
       Hit("flatpak", "org.example.Editor", "Editor", "Writes text"), 1650},
      {"exact id wins the 1000, id prefix the 500", "vim", Hit("nix", "vim", "Vi IMproved"), 1520},
      {"prefix of the id only", "gim", Hit("nix", "gimp-with-plugins", "The GIMP"), 650},
      {"summary and keyword terms", "image edit",
       WithKeywords(Hit("flatpak", "org.gimp.GIMP", "GIMP", "Create images and edit photographs"),
                    {"Photo", "Image", "Editing"}),
       10 + 25 + 10 + 25},
      {"case and surrounding blanks ignored", "  EDITOR ", Hit("brew", "x", "editor"),
       1000 + 500 + 100 + 30},
      {"blank query", "   ", Hit("brew", "editor", "editor", "editor"), 0},
      {"no match", "zzz", Hit("brew", "editor", "Editor"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = platform::ToLower(platform::TrimSpace(c.query));
    EXPECT_EQ(searchScore(q, platform::Fields(q), c.hit), c.score);
  }
}

// For "tool", the hits named "tool" score 1000+500+100+30 = 1630 and those named "other" score 0.
// The stable sort therefore yields two, four, then one, three in input order.
TEST(RankSearchTest, StableOrderAndLimit) {
  std::vector<api::SearchResult> hits = {Hit("a", "one", "other"), Hit("a", "two", "tool"),
                                         Hit("a", "three", "other"), Hit("a", "four", "tool")};
  EXPECT_THAT(Ids(rankSearch(hits, "tool", 0)), ElementsAre("two", "four", "one", "three"));
  // Limit 3 keeps the first three of that same order.
  EXPECT_THAT(Ids(rankSearch(hits, "tool", 3)), ElementsAre("two", "four", "one"));
  // A blank query scores every hit 0, so the input order survives and only the limit applies.
  EXPECT_THAT(Ids(rankSearch(hits, "", 2)), ElementsAre("one", "two"));
  EXPECT_THAT(rankSearch({}, "tool", 5), IsEmpty());
}

// Each case covers one rule of canonicalSearchKey: flatpak's last dot segment, the two suffix cuts
// and their order, nix flake outputs, and the untrimmed Name fallback.
TEST(CanonicalKeyTest, Keys) {
  struct Case {
    api::Backend backend;
    std::string id, name, key;
  };
  const std::vector<Case> cases = {
      {"flatpak", "org.example.Tool", "Tool", "tool"},
      {"flatpak", "org.example.", "x", "org.example."},
      {"brew", "  Tool-bin  ", "", "tool"},
      {"nix", "foo-unwrapped", "Foo", "foo"},
      {"brew", "foo-bin", "", "foo"},
      {"nix", "foo-bin-unwrapped", "", "foo"},
      {"brew", "foo-unwrapped-bin", "", "foo-unwrapped"},
      {"nix", "github:owner/repo#packages.default", " Repo ", "repo"},
      {"nix", "flake#packages.full", "Full Thing", "full thing"},
      {"nix", "flake#packages.other", "x", "flake#packages.other"},
      {"appimage", "", "Some App", "some app"},
      {"snap", "", " Padded ", " padded "},
  };
  for (const auto& c : cases) {
    api::Package p;
    p.Backend = c.backend;
    p.ID = c.id;
    p.Name = c.name;
    EXPECT_EQ(canonicalSearchKey(p), c.key) << c.backend << " " << c.id;
  }
}

TEST(GroupSearchTest, GroupsOffersOfOneApplication) {
  GroupingInputs in;
  in.order = {"flatpak", "brew", "nix"};
  in.installed["flatpak"] = std::make_shared<InstalledSet>(InstalledSet{"org.example.Tool"});
  in.installed["nix"] = std::make_shared<InstalledSet>(InstalledSet{"foo-app"});
  // Keys: brew "tool" and flatpak "org.example.Tool" both give "tool"; nix "foo-unwrapped" and
  // brew "foo-bin" give "foo"; snap "other" stays alone.
  auto tool_flatpak = Hit("flatpak", "org.example.Tool", "Tool");
  tool_flatpak.Source = "flathub";
  tool_flatpak.Version = "2.0";
  auto tool_brew = Hit("brew", "tool", "tool");
  tool_brew.Source = "homebrew-core";
  auto foo_nix = Hit("nix", "foo-unwrapped", "foo");
  foo_nix.AppID = "foo-app";
  auto foo_brew = Hit("brew", "foo-bin", "foo");
  foo_brew.Installed = true;
  auto other = Hit("snap", "other", "Other");

  auto results = groupSearch({tool_brew, foo_nix, tool_flatpak, other, foo_brew}, in);
  ASSERT_EQ(results.size(), 3u);  // first-seen order of the keys: tool, foo, other
  const auto& tool = results[0];
  EXPECT_EQ(tool.ID, "org.example.Tool");  // the default order puts flatpak first
  EXPECT_EQ(tool.Source, "flathub");
  EXPECT_TRUE(tool.Installed);
  ASSERT_EQ(tool.Sources.size(), 2u);
  EXPECT_EQ(tool.Sources[0].Backend, "flatpak");
  EXPECT_EQ(tool.Sources[0].Ref, "org.example.Tool");
  EXPECT_EQ(tool.Sources[0].Version, "2.0");
  EXPECT_TRUE(tool.Sources[0].Installed);
  EXPECT_EQ(tool.Sources[0].Scope, "");
  EXPECT_EQ(tool.Sources[1].Backend, "brew");
  // brew has no installed set in the inputs and its hit carries no mark, so its offer stays
  // uninstalled.
  EXPECT_FALSE(tool.Sources[1].Installed);

  const auto& foo = results[1];
  // brew ranks before nix in the order, so the brew offer leads the foo group.
  EXPECT_EQ(foo.Backend, "brew");
  EXPECT_TRUE(foo.Sources[0].Installed);  // the backend's own mark is kept
  EXPECT_EQ(foo.Sources[1].Backend, "nix");
  EXPECT_TRUE(foo.Sources[1].Installed);  // by its AppID in the installed references

  EXPECT_EQ(results[2].Sources[0].Backend, "snap");
  EXPECT_FALSE(results[2].Installed);
}

// The preferred brew offer is not installed, yet the result is marked installed through the
// flatpak offer behind it.
TEST(GroupSearchTest, InstalledOfferBehindTheChosenOne) {
  GroupingInputs in;
  in.order = {"brew", "flatpak"};
  in.installed["flatpak"] = std::make_shared<InstalledSet>(InstalledSet{"org.example.Tool"});
  auto results =
      groupSearch({Hit("flatpak", "org.example.Tool", "Tool"), Hit("brew", "tool", "tool")}, in);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Installed);
  EXPECT_EQ(results[0].Sources[0].Backend, "brew");
  EXPECT_FALSE(results[0].Sources[0].Installed);
}

TEST(GroupSearchTest, TiesFallToShorterIdThenBytes) {
  GroupingInputs in;  // no order: every backend ranks equal
  auto resolver = std::make_shared<testkit::FakeIdentityResolver>();
  // All four hits are forced into key "k". With every backend tied, order falls to id length and
  // then bytes, so nix's "t" leads.
  for (const auto* id : {"tool-extra", "tool-b", "tool-a"}) resolver->SetGroupKey("brew", id, "k");
  resolver->SetGroupKey("nix", "t", "k");
  in.identity = resolver;
  auto results = groupSearch({Hit("brew", "tool-extra", "x"), Hit("brew", "tool-b", "x"),
                              Hit("brew", "tool-a", "x"), Hit("nix", "t", "x")},
                             in);
  ASSERT_EQ(results.size(), 1u);
  std::vector<std::string> refs;
  for (const auto& s : results[0].Sources) refs.push_back(s.Ref);
  EXPECT_THAT(refs, ElementsAre("t", "tool-a", "tool-b", "tool-extra"));
}

// The snap offer is suppressed and the brew "secret" group hidden. What remains is one group of
// the nix and flatpak GIMP offers, which the resolver describes.
TEST(GroupSearchTest, ResolverSuppressesHidesAndDescribes) {
  auto resolver = std::make_shared<testkit::FakeIdentityResolver>();
  resolver->Suppress("snap", "tool");
  resolver->SetGroupKey("nix", "gimp", "org.gimp.GIMP");
  resolver->SetGroupKey("flatpak", "org.gimp.GIMP", "org.gimp.GIMP");
  resolver->Hide("secret");
  resolver->SetAppInfo("org.gimp.GIMP",
                       {"GIMP", "Image editor", "https://gimp.org", "https://cdn/gimp.png"});
  GroupingInputs in;
  in.order = {"flatpak", "nix"};
  in.identity = resolver;
  auto icon_hit = Hit("flatpak", "org.gimp.GIMP", "gimp");
  icon_hit.IconURL = "https://flathub/gimp.png";
  auto results = groupSearch({Hit("snap", "tool", "Tool"), Hit("nix", "gimp", "gimp"), icon_hit,
                              Hit("brew", "secret", "Secret")},
                             in);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ID, "org.gimp.GIMP");
  EXPECT_EQ(results[0].Name, "GIMP");
  EXPECT_EQ(results[0].Summary, "Image editor");
  EXPECT_EQ(results[0].Homepage, "https://gimp.org");
  // The flatpak offer leads and already has an icon, so the catalogue's https icon is not taken.
  // Name, summary and homepage are.
  EXPECT_EQ(results[0].IconURL, "https://flathub/gimp.png");
  EXPECT_EQ(results[0].Sources.size(), 2u);

  GroupingInputs hide_all;
  hide_all.identity = resolver;
  // Hiding needs only the resolver, with no backend order or installed sets, and an input that is
  // entirely hidden gives an empty list.
  EXPECT_THAT(groupSearch({Hit("brew", "secret", "Secret")}, hide_all), IsEmpty());
}

// Ids run "<backend>-app0" upward and names "App 0" upward, so the query "app" matches every hit.
std::vector<api::SearchResult> Numbered(const api::Backend& backend, int n) {
  std::vector<api::SearchResult> hits;
  for (int i = 0; i < n; ++i) {
    hits.push_back(Hit(backend, backend + "-app" + std::to_string(i), "App " + std::to_string(i)));
  }
  return hits;
}

TEST(SearchRequestTest, LimitsPerBackendAndPerSearch) {
  FacadeFixture f(api::DaemonSettings{});  // nothing disabled
  auto big = NewFake<>("flatpak");
  big->SetHits(Numbered("flatpak", 80));
  f.vendaro->Register("flatpak", big);
  auto one = f.vendaro->Search(bg(), "app");
  ASSERT_TRUE(one && one->has_value());
  // Eighty hits from one backend come back as kSearchHitsPerBackend, fifty.
  EXPECT_EQ((*one)->size(), 50u);

  for (const auto* name : {"b1", "b2", "b3", "b4", "b5"}) {
    auto b = NewFake<>(name);
    b->SetHits(Numbered(name, 50));
    f.vendaro->Register(name, b);
  }
  auto many = f.vendaro->Search(bg(), "");  // blank query: all score 0, still cut
  ASSERT_TRUE(many && many->has_value());
  // Six backends give fifty each, three hundred in all, and the search returns 200, so a cut over
  // the whole search also applies.
  EXPECT_EQ((*many)->size(), 200u);
}

TEST(SearchRequestTest, BestHitsSurviveTheCut) {
  FacadeFixture f(api::DaemonSettings{});
  auto b = NewFake<>("brew");
  auto hits = Numbered("brew", 60);
  hits.push_back(Hit("brew", "zed", "zed"));  // 61st, but the only exact match
  b->SetHits(hits);
  f.vendaro->Register("brew", b);
  auto results = f.vendaro->Search(bg(), "zed");
  ASSERT_TRUE(results && results->has_value());
  // Each backend's hits are ranked before the cut to fifty, so the exact match placed 61st scores
  // 1000 and comes first instead of being dropped.
  EXPECT_EQ((**results)[0].ID, "zed");
  // The backend receives the query exactly as the caller gave it.
  EXPECT_THAT(b->CallsOf("Search")[0].args, ElementsAre("zed"));
}

// Snap is disabled by the fixture, brew fails and nix has no hits yet, so the first search finds
// nothing at all.
TEST(SearchRequestTest, AbsentEmptyDisabledAndFailing) {
  FacadeFixture f;  // "snap" disabled
  auto snap = NewFake<>("snap");
  snap->SetHits({Hit("snap", "tool", "Tool")});
  auto brew = NewFake<>("brew");
  brew->FailOn("Search", platform::Error("brew search: exit status 1"));
  auto nix = NewFake<>("nix");
  nix->SetInstalled({testkit::InstalledEntry("nix", "tool")});
  f.vendaro->Register("snap", snap);
  f.vendaro->Register("brew", brew);
  f.vendaro->Register("nix", nix);

  auto none = f.vendaro->Search(bg(), "tool");
  ASSERT_TRUE(none);
  // No hits from any backend give a result without a value. The hidden case below instead gives an
  // empty list.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(snap->CountOf("Search"), 0u);
  EXPECT_FALSE(f.log.Find({"level=DEBUG", "backend search failed", "backend=brew"}).empty());

  nix->SetHits({Hit("nix", "tool", "Tool")});
  auto found = f.vendaro->Search(bg(), "tool");
  ASSERT_TRUE(found && found->has_value());
  ASSERT_EQ((*found)->size(), 1u);
  // The nix hit is marked from nix's own installed list.
  EXPECT_TRUE((**found)[0].Installed);
  EXPECT_EQ(snap->CountOf("ListInstalled"), 1u);  // installed marks come from every backend

  auto resolver = std::make_shared<testkit::FakeIdentityResolver>();
  resolver->Hide("tool");
  f.vendaro->SetIdentityResolver(resolver);
  auto hidden = f.vendaro->Search(bg(), "tool");
  ASSERT_TRUE(hidden && hidden->has_value());
  EXPECT_THAT(**hidden, IsEmpty());
}

TEST(SearchRequestTest, CategorySearchGroupsWithoutRanking) {
  FacadeFixture f(api::DaemonSettings{});
  auto flatpak = NewFake<testkit::WithCategorySearch>("flatpak");
  flatpak->SetCategoryHits("Game", {Hit("flatpak", "org.example.Zebra", "Zebra"),
                                    Hit("flatpak", "org.example.Ant", "Ant")});
  auto appimage = NewFake<testkit::WithCategorySearch>("appimage");
  appimage->SetCategoryHits("Game", Numbered("appimage", 70));
  auto brew = NewFake<>("brew");
  f.vendaro->Register("flatpak", flatpak);
  f.vendaro->Register("appimage", appimage);
  f.vendaro->Register("brew", brew);

  // Category search skips both ranking and the per-backend cut: 2 flatpak hits plus 70 appimage
  // hits give 72.
  auto games = f.vendaro->SearchByCategory(bg(), "Game");
  ASSERT_TRUE(games && games->has_value());
  EXPECT_EQ((*games)->size(), 72u);     // no limit
  EXPECT_EQ(brew->Calls().size(), 1u);  // only its installed list, never a category search
  EXPECT_EQ(brew->Calls()[0].method, "ListInstalled");

  // An unknown category, like a search without hits, gives no value.
  auto unknown = f.vendaro->SearchByCategory(bg(), "Nothing");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

// A Flatpak backend that tells an installation stamp ("one"), registered, whose "Game" hit
// org.example.Tool is installed.
auto StampedGameBackend(FacadeFixture& f) {
  // Needs both category search and the installation stamp. The hit's id equals the installed
  // entry's, so the hit is marked.
  auto flatpak = NewFake<testkit::WithCategorySearch, testkit::WithInstallationStamp>("flatpak");
  flatpak->SetCategoryHits("Game", {Hit("flatpak", "org.example.Tool", "Tool")});
  flatpak->SetInstalled({testkit::InstalledEntry("flatpak", "org.example.Tool")});
  flatpak->SetStamp("one");
  f.vendaro->Register("flatpak", flatpak);
  return flatpak;
}

// A backend that tells when its installation changed is listed again only then, or after one
// of our operations, and so is one whose listing failed; one that cannot tell, or whose stamp
// fails, is listed at every search.
TEST(SearchRequestTest, InstalledListsAreKeptWhileTheInstallationIsUnchanged) {
  FacadeFixture f(api::DaemonSettings{});
  auto flatpak = StampedGameBackend(f);
  auto brew = NewFake<>("brew");
  f.vendaro->Register("brew", brew);

  // Each step runs its setup, then a Game category search, and checks the mark and flatpak's
  // running count of installed listings.
  struct Step {
    std::string name;
    std::function<void()> before;
    bool installed;      // the mark the search gives
    std::size_t listed;  // flatpak's installed lists so far
  };
  // Walk-through: under stamp "one" the emptied list still marks the hit, because the kept set is
  // reused; stamp "two" lists again and finds it empty. A failing listing yields no mark and runs
  // again only after a new stamp or an install. A failing stamp forces a listing at every search.
  const std::vector<Step> steps = {
      {"first search lists", [] {}, true, 1},
      {"unchanged stamp reuses", [] {}, true, 1},
      {"a list changed behind an unchanged stamp is not read", [&] { flatpak->SetInstalled({}); },
       true, 1},
      {"a new stamp lists again", [&] { flatpak->SetStamp("two"); }, false, 2},
      {"unchanged again", [] {}, false, 2},
      {"one of our operations lists again",
       [&] {
         flatpak->SetInstalled({testkit::InstalledEntry("flatpak", "org.example.Tool")});
         auto id = f.vendaro->Install(bg(), "org.example.Tool", "flatpak");
         ASSERT_TRUE(id);
         ASSERT_TRUE(f.Done(*id));
       },
       true, 3},
      {"a failed listing is not run again under an unchanged stamp",
       [&] {
         flatpak->FailOn("ListInstalled", platform::Error("flatpak list: exit status 1"));
         flatpak->SetStamp("three");
       },
       false, 4},
      {"and not again", [] {}, false, 4},
      {"until the stamp changes", [&] { flatpak->SetStamp("four"); }, false, 5},
      {"or one of our operations ends",
       [&] {
         auto id = f.vendaro->Install(bg(), "org.example.Tool", "flatpak");
         ASSERT_TRUE(id);
         ASSERT_TRUE(f.Done(*id));
       },
       false, 6},
      {"a failing stamp lists every time",
       [&] { flatpak->FailOn("InstallationStamp", platform::Error("stat: denied")); }, false, 7},
      {"and again", [] {}, false, 8},
  };
  std::size_t searches = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    auto games = f.vendaro->SearchByCategory(bg(), "Game");
    ++searches;
    ASSERT_TRUE(games && games->has_value());
    ASSERT_EQ((*games)->size(), 1u);
    EXPECT_EQ((**games)[0].Installed, step.installed);
    EXPECT_EQ(flatpak->CountOf("ListInstalled"), step.listed);
    EXPECT_EQ(brew->CountOf("ListInstalled"), searches);  // no stamp: listed every time
  }
}

// A backend that lists its installed ids alone gives the marks that way and is not asked for
// its described list; a failing id list loses only that backend's marks.
TEST(SearchRequestTest, InstalledMarksComeFromTheIdListWhereThereIsOne) {
  FacadeFixture f(api::DaemonSettings{});
  auto flatpak = NewFake<testkit::WithCategorySearch, testkit::WithInstalledIDs>("flatpak");
  flatpak->SetCategoryHits("Game", {Hit("flatpak", "org.example.Tool", "Tool"),
                                    Hit("flatpak", "org.example.Other", "Other")});
  // The described list names Other and the id list names Tool. Only the id list is used, so Tool
  // is marked and Other is not.
  flatpak->SetInstalled({testkit::InstalledEntry("flatpak", "org.example.Other")});
  flatpak->SetInstalledIDs({"org.example.Tool"});
  f.vendaro->Register("flatpak", flatpak);

  // Reads marks by ID from one Game search; a failed search gives an empty map, which fails the
  // comparison.
  auto marks = [&]() -> std::map<std::string, bool> {
    auto games = f.vendaro->SearchByCategory(bg(), "Game");
    if (!games || !games->has_value()) return {};
    std::map<std::string, bool> out;
    for (const auto& r : **games) out[r.ID] = r.Installed;
    return out;
  };
  using Marks = std::map<std::string, bool>;
  EXPECT_EQ(marks(), (Marks{{"org.example.Other", false}, {"org.example.Tool", true}}));
  EXPECT_EQ(flatpak->CountOf("ListInstalledIDs"), 1u);
  EXPECT_EQ(flatpak->CountOf("ListInstalled"), 0u);

  flatpak->FailOn("ListInstalledIDs", platform::Error("flatpak list: exit status 1"));
  // With the id list failing, both marks fall to false, the described list is still not asked for,
  // and the failure is logged at debug level.
  EXPECT_EQ(marks(), (Marks{{"org.example.Other", false}, {"org.example.Tool", false}}));
  EXPECT_EQ(flatpak->CountOf("ListInstalled"), 0u);
  EXPECT_FALSE(f.log.Find({"level=DEBUG", "installed list failed", "backend=flatpak"}).empty());
}

// The installed set that is kept between searches is read while the backends search, not after
// them: the category query below answers only once that listing has begun. A set that is not
// kept is still listed only for hits to mark, and a search without hits reads none but the kept
// one, once per stamp.
TEST(SearchRequestTest, KeptInstalledSetsAreReadBesideTheSearch) {
  FacadeFixture f(api::DaemonSettings{});
  auto flatpak = StampedGameBackend(f);
  auto brew = NewFake<testkit::WithCategorySearch>("brew");
  f.vendaro->Register("brew", brew);
  // listing opens when flatpak's installed list is requested. The Game search handler stores what
  // listing.Pass() returns, and the test expects true.
  testkit::Gate listing;
  flatpak->OnCall("ListInstalled", [&](const testkit::Call&) { listing.Open(); });
  std::atomic<bool> overlapped{false};
  flatpak->OnCall("SearchByCategory", [&](const testkit::Call& c) {
    if (c.args == std::vector<std::string>{"Game"}) overlapped = listing.Pass();
  });

  auto games = f.vendaro->SearchByCategory(bg(), "Game");
  ASSERT_TRUE(games && games->has_value());
  ASSERT_EQ((*games)->size(), 1u);
  EXPECT_TRUE(overlapped);
  EXPECT_TRUE((**games)[0].Installed);
  EXPECT_EQ(flatpak->CountOf("ListInstalled"), 1u);
  EXPECT_EQ(brew->CountOf("ListInstalled"), 1u);

  // A new stamp makes flatpak's kept set be listed again even though "Nothing" has no hits. brew's
  // set is not kept, so it is not listed for a search without hits.
  flatpak->SetStamp("two");
  auto none = f.vendaro->SearchByCategory(bg(), "Nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(flatpak->CountOf("ListInstalled"), 2u);
  EXPECT_EQ(brew->CountOf("ListInstalled"), 1u);
  // Same stamp, so the kept set is reused and nothing is listed.
  auto again = f.vendaro->SearchByCategory(bg(), "Nothing");
  ASSERT_TRUE(again);
  EXPECT_EQ(flatpak->CountOf("ListInstalled"), 2u);
}

}  // namespace
}  // namespace vendaro::service
