/*
 * Tests for the section-to-category table and for the category queries answered from the section
 * cache. Each test serves canned snapd answers from a FakeSnapd, where every section answers "[]"
 * unless given other text, and counts the section requests it records. A Clock drives the
 * adapter's notion of time. Together the tests pin how long a table is kept, what a refresh or a
 * failed or oversized fetch leaves behind, the cap on requests in flight, and how queries running
 * at once share or wait for a single fetch.
 */
#include "internal/adapter/snap/categories.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/adapter/snap/fake_snapd_test.hpp"
#include "internal/adapter/snap/snap.hpp"
#include "internal/testkit/facade_fixture.hpp"
#include "internal/testkit/gate.hpp"
#include "internal/testkit/hostile_json.hpp"

namespace vendaro::snap {
namespace {

using ::testing::ElementsAre;
using testing::ErrorReply;
using testing::FakeSnapd;
using ::testing::IsEmpty;
using testing::Sync;
using ::testing::UnorderedElementsAre;
using testkit::bg;

// Builds the request target as the fake records it; the table's section names contain only letters
// and dashes, so nothing in them needs escaping.
std::string FindTarget(std::string_view section) {
  return "/v2/find?category=" + std::string(section);
}

// Every section answers with nothing but the ones given.
void AnswerSections(FakeSnapd& snapd, const std::map<std::string, std::string>& results) {
  // Goes over every row of the table, so all 19 section requests get an answer; a section missing
  // from results answers an empty list.
  for (const auto& row : sectionCategories()) {
    auto it = results.find(std::string(row.section));
    snapd.On("GET", FindTarget(row.section), {Sync(it == results.end() ? "[]" : it->second)});
  }
}

// A complete fetch adds exactly 19 to this count, one per section, so multiples of 19 show how
// many full fetches ran.
size_t SectionRequests(const FakeSnapd& snapd) {
  size_t n = 0;
  for (const auto& call : snapd.Calls()) n += call.starts_with("GET /v2/find?category=") ? 1 : 0;
  return n;
}

// krita appears in two sections and gnome-42 has type "base", so together these answers exercise
// both de-duplication and the filter that keeps only apps.
const std::map<std::string, std::string> kSections = {
    {"art-and-design", R"([{"name":"krita","type":"app"},{"name":"gimp","type":"app"}])"},
    {"photo-and-video",
     R"([{"name":"krita","type":"app"},{"name":"darktable","type":"app"},{"name":"gnome-42","type":"base"}])"},
    {"games", R"([{"name":"0ad","type":"app"}])"},
};

// Time starts at a zero time_point and moves only when a test adds to t; the lambda captures this,
// so the Clock must outlive the adapter made with it.
struct Clock {
  std::chrono::steady_clock::time_point t{};
  hostOptions Use(hostOptions host) {
    host.now = [this] { return t; };
    return host;
  }
};

// "graphics" and "NETWORK" differ in case from the table's "Graphics" and "Network" and still
// match; "Gaming" is no category in any row.
TEST(SectionTableTest, SectionsForACategory) {
  EXPECT_EQ(sectionCategories().size(), 19u);
  EXPECT_THAT(sectionsFor("graphics"), ElementsAre("art-and-design", "photo-and-video"));
  EXPECT_THAT(sectionsFor("NETWORK"),
              ElementsAre("news-and-weather", "server-and-cloud", "social"));
  EXPECT_THAT(sectionsFor("Gaming"), IsEmpty());
}

// Graphics counts 3, not 4: krita sits in art-and-design and photo-and-video but is one key. The
// base snap gnome-42 adds nothing, and the five names are the categories of the two graphics
// sections plus games.
TEST(CategoriesTest, CountsDistinctAppsPerCategory) {
  FakeSnapd snapd;
  AnswerSections(snapd, kSections);
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  auto counts = a->ListCategories(bg());
  ASSERT_TRUE(counts) << counts.error().What();
  std::map<std::string, std::pair<int64_t, std::vector<std::string>>> by_name;
  for (const auto& c : *counts) by_name[c.Name] = {c.Count, c.Apps};
  EXPECT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name["Graphics"].first, 3);
  EXPECT_THAT(by_name["Graphics"].second,
              UnorderedElementsAre("snap|krita", "snap|gimp", "snap|darktable"));
  EXPECT_THAT(by_name["Photography"].second, UnorderedElementsAre("snap|krita", "snap|darktable"));
  EXPECT_THAT(by_name["AudioVideo"].second, UnorderedElementsAre("snap|krita", "snap|darktable"));
  EXPECT_THAT(by_name["Video"].second, UnorderedElementsAre("snap|krita", "snap|darktable"));
  EXPECT_THAT(by_name["Game"].second, ElementsAre("snap|0ad"));
  EXPECT_EQ(SectionRequests(snapd), 19u);
}

// Unknown and blank categories return before the cache is touched, so no request at all is made;
// the tab and blanks around "graphics" are trimmed before matching.
TEST(CategoriesTest, SearchFindsEachSnapOnceAndUnknownCategoriesCostNothing) {
  FakeSnapd snapd;
  AnswerSections(snapd, kSections);
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  EXPECT_THAT(*a->SearchByCategory(bg(), "Gaming"), IsEmpty());
  EXPECT_THAT(*a->SearchByCategory(bg(), "  "), IsEmpty());
  EXPECT_THAT(snapd.Calls(), IsEmpty());

  auto hits = a->SearchByCategory(bg(), "  graphics\t");
  ASSERT_TRUE(hits) << hits.error().What();
  std::vector<std::string> ids;
  for (const auto& h : *hits) {
    ids.push_back(h.ID);
    EXPECT_EQ(h.Source, "snapcraft");
  }
  EXPECT_THAT(ids, ElementsAre("krita", "gimp", "darktable"));
}

// 5h59m is inside the six-hour life, so no refetch happens. One more minute reaches exactly six
// hours, which is not less than the life, so a second fetch runs (38). Refresh drops the table, so
// a third fetch follows (57).
TEST(CacheTest, KeptSixHoursAndDroppedByRefresh) {
  FakeSnapd snapd;
  AnswerSections(snapd, kSections);
  Clock clock;
  auto a = New(nullptr, snapd.Client(), clock.Use(snapd.Host()));
  ASSERT_TRUE(a->ListCategories(bg()));
  clock.t += std::chrono::hours(5) + std::chrono::minutes(59);
  ASSERT_TRUE(a->SearchByCategory(bg(), "Game"));
  EXPECT_EQ(SectionRequests(snapd), 19u);

  clock.t += std::chrono::minutes(1);
  ASSERT_TRUE(a->SearchByCategory(bg(), "Game"));
  EXPECT_EQ(SectionRequests(snapd), 38u);

  ASSERT_TRUE(a->Refresh(bg()));
  ASSERT_TRUE(a->ListCategories(bg()));
  EXPECT_EQ(SectionRequests(snapd), 57u);
}

// Only games fails, yet all 19 requests of the refetch still run (38). The next query refetches
// everything (57), and inkscape at the head shows the new art-and-design answer is the one served.
TEST(CacheTest, FailedSectionFailsTheQueryAndKeepsNothingNew) {
  FakeSnapd snapd;
  AnswerSections(snapd, kSections);
  Clock clock;
  auto a = New(nullptr, snapd.Client(), clock.Use(snapd.Host()));
  ASSERT_TRUE(a->ListCategories(bg()));

  // Stale now; the refetch fails in one section.
  clock.t += std::chrono::hours(7);
  snapd.On("GET", FindTarget("games"), {ErrorReply("", "store down", 500)});
  snapd.On("GET", FindTarget("art-and-design"), {Sync(R"([{"name":"inkscape","type":"app"}])")});
  auto st = a->SearchByCategory(bg(), "Graphics");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "snap section games: store down");
  EXPECT_EQ(SectionRequests(snapd), 38u);

  // The old table is not served in its place, nor half of the failed one.
  snapd.On("GET", FindTarget("games"), {Sync("[]")});
  auto hits = a->SearchByCategory(bg(), "Graphics");
  ASSERT_TRUE(hits) << hits.error().What();
  std::vector<std::string> ids;
  for (const auto& h : *hits) ids.push_back(h.ID);
  EXPECT_THAT(ids, ElementsAre("inkscape", "krita", "darktable"));
  EXPECT_EQ(SectionRequests(snapd), 57u);
}

// Short items decode to records many times their text: three sections of under a megabyte
// each, within the bounds of an answer, would hold more than the table may keep for hours.
TEST(CacheTest, SnapsBeyondTheTableLimitFailTheQueryAndAreNotKept) {
  // Every section here carries 25 snaps, each with the apps list built from EmptyObjects(9999);
  // three such sections push the summed footprint past 64 MiB. Which section crosses the limit
  // first depends on the order the tasks finish, hence the regex.
  const std::string snap =
      R"({"name":"x","type":"app","apps":)" + testkit::EmptyObjects(9999) + "}";
  const std::string many = "[" + testkit::Repeated(snap + ",", 24) + snap + "]";
  FakeSnapd snapd;
  AnswerSections(snapd, {{"games", many}, {"science", many}, {"social", many}});
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  auto st = a->ListCategories(bg());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(),
              ::testing::MatchesRegex("snap section (games|science|social): the sections hold more "
                                      "than 64 MiB of snaps"));

  // Nothing was kept: the next query fetches every section again.
  AnswerSections(snapd, kSections);
  // After the oversized fetch nothing was stored, so this query runs a full second fetch: 38
  // requests in all.
  auto counts = a->ListCategories(bg());
  ASSERT_TRUE(counts) << counts.error().What();
  EXPECT_EQ(counts->size(), 5u);
  EXPECT_EQ(SectionRequests(snapd), 38u);
}

// The hook holds each request until four are held or all 19 have arrived, so most == 4 shows both
// that four run at once and that a fifth never joins them. The bounded wait keeps a broken cap
// from hanging the test.
TEST(CacheTest, AtMostFourSectionRequestsInFlight) {
  FakeSnapd snapd;
  AnswerSections(snapd, kSections);
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0, arrived = 0;
  snapd.Before([&](const testing::ReceivedRequest&, std::stop_token) {
    std::unique_lock lock(mu);
    ++arrived;
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // Holds each request until four are held together (or the last has come), so that a
    // fifth one in flight would be seen.
    cv.wait_for(lock, testkit::Bound(testkit::kBound),
                [&] { return in_flight >= 4 || arrived == 19; });
    --in_flight;
  });
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  ASSERT_TRUE(a->ListCategories(bg()));
  EXPECT_EQ(most, 4);
}

// The gate holds the first fetch at snapd until the second query has started; that query finds the
// fill under way and waits for it, so both succeed on 19 requests.
TEST(CacheTest, ConcurrentQueriesShareOneFetch) {
  FakeSnapd snapd;
  AnswerSections(snapd, kSections);
  testkit::Gate gate;
  snapd.Before([&](const testing::ReceivedRequest&, std::stop_token) { gate.Pass(); });
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  std::atomic<int> ok{0};
  std::jthread first([&] { ok += a->ListCategories(bg()).has_value() ? 1 : 0; });
  ASSERT_TRUE(gate.WaitArrivals(1));
  std::jthread second([&] { ok += a->SearchByCategory(bg(), "Game").has_value() ? 1 : 0; });
  gate.Open();
  first.join();
  second.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(SectionRequests(snapd), 19u);
}

// With the first fetch stalled at the gate, Refresh still returns, and a query with a 20 ms
// deadline gives up waiting on that fill. The stalled fetch then finishes, but it began before the
// reset, so its table is not kept and the last query fetches again (38).
TEST(CacheTest, AStalledFetchHoldsNoLockThatARefreshOrAnotherQueryWaitsOn) {
  FakeSnapd snapd;
  AnswerSections(snapd, kSections);
  auto gate = std::make_shared<testkit::Gate>();
  snapd.Before([gate](const testing::ReceivedRequest& req, std::stop_token) {
    if (req.target.starts_with("/v2/find")) gate->Pass();
  });
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  std::atomic<bool> first_done{false};
  std::jthread first([&] {
    (void)a->ListCategories(bg());
    first_done = true;
  });
  ASSERT_TRUE(gate->WaitArrivals(1));
  EXPECT_TRUE(a->Refresh(bg()));
  // A query that finds the fetch under way waits for it only as long as its context lets it.
  auto [ctx, cancel] = platform::WithTimeout(bg(), std::chrono::milliseconds(20));
  auto hits = a->SearchByCategory(ctx, "Game");
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().What(), "context deadline exceeded");
  EXPECT_FALSE(first_done) << "the stalled fetch ended before the others returned";
  gate->Open();
  first.join();
  // The fetch began before the refresh: its table is not kept.
  ASSERT_TRUE(a->ListCategories(bg()));
  EXPECT_EQ(SectionRequests(snapd), 38u);
}

}  // namespace
}  // namespace vendaro::snap
