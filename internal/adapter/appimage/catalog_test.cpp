/*
 * Tests pickLinks on its own, and the feed refresh through the backend's Refresh against a local
 * HTTP server. FeedTest starts that server and points a repository at its /feed.json. Each test
 * sets the reply with Serve, and Catalog reads the stored rows back in id order. The cases cover
 * which links are chosen, what each column holds, memory peaks under large or hostile feeds, the
 * carrying of young unresolvable marks, and that every failure leaves the earlier catalogue in
 * place.
 */
#include "internal/adapter/appimage/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "internal/adapter/appimage/alloc_probe_test.hpp"
#include "internal/adapter/appimage/fixture_test.hpp"
#include "internal/adapter/appimage/rows.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/testkit/hostile_json.hpp"

namespace vendaro::appimage {
namespace {

namespace httptest = platform::http::httptest;
using namespace std::chrono_literals;
using testing::Bg;
using testing::ErrText;
using ::testing::HasSubstr;

// Each case lists links in feed order and the expected download, homepage and repo, in pickedLinks
// field order.
TEST(PickLinksTest, TypesAreComparedExactlyAndTheFirstOfEachKindWins) {
  struct Case {
    std::string name;
    std::vector<feedLink> links;
    pickedLinks want;
  } cases[] = {
      {"zip download is skipped",
       {{"Website", "https://w"}, {"Download", "https://x/App.zip"}},
       {"", "https://w", ""}},
      {"mirrorlist loses its suffix",
       {{"Download", "https://x/App.AppImage.mirrorlist"}},
       {"https://x/App.AppImage", "", ""}},
      {"github gives repo and home page",
       {{"GitHub", "https://github.com/own/app"}, {"GitHub", "https://github.com/other/x"}},
       {"", "https://github.com/own/app", "own/app"}},
      {"http github form, then an empty one",
       {{"GitHub", "https://github.com/"}, {"GitHub", "http://github.com/a/b/releases"}},
       {"", "https://github.com/a/b/releases", "a/b/releases"}},
      {"lower-case types pass over",
       {{"github", "https://github.com/a/b"}, {"download", "https://x/A.AppImage"}},
       {"", "", ""}},
      {"first download and homepage stay",
       {{"Download", "https://x/ONE.APPIMAGE"},
        {"Download", "https://x/two.AppImage"},
        {"Homepage", ""},
        {"Wikipedia", "https://wiki"},
        {"Website", "https://site"}},
       {"https://x/ONE.APPIMAGE", "https://wiki", ""}},
  };
  // In the http case the first link gives an empty repo, so the second fills it and the home page
  // is derived from it; in the last case the empty Homepage URL lets Wikipedia win over Website.
  for (const auto& c : cases) {
    const auto got = pickLinks(c.links);
    EXPECT_EQ(got.download, c.want.download) << c.name;
    EXPECT_EQ(got.homepage, c.want.homepage) << c.name;
    EXPECT_EQ(got.repo, c.want.repo) << c.name;
  }
}

class FeedTest : public testing::BackendTest {
 protected:
  // The server answers every request with the current reply_, read under mu_ because Serve may
  // change it between requests.
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(Build());
    auto srv = httptest::Server::Start([this](const httptest::ReceivedRequest&, std::stop_token) {
      std::lock_guard lock(mu_);
      return reply_;
    });
    ASSERT_TRUE(srv) << ErrText(srv);
    server_ = std::move(*srv);
    // The repository points at the test server, so each Refresh fetches /feed.json from it.
    ASSERT_TRUE(backend_->AddRepository(Bg(), "", server_->URL() + "/feed.json"));
  }
  void TearDown() override {
    // The server is stopped before the backend is torn down.
    server_.reset();
    BackendTest::TearDown();
  }
  void Serve(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    reply_.status = status;
    reply_.body = std::move(body);
  }
  // Selects every column, with unresolvable_at at index 10, ordered by id.
  storage::Rows Catalog() {
    return db_
        ->Query(
            "SELECT id, name, description, categories, download_url, zsync_url, homepage, "
            "icon_url, github_repo, refreshed_at, unresolvable_at FROM appimage_catalog "
            "ORDER BY id")
        .value();
  }

  std::mutex mu_;
  httptest::Reply reply_;
  std::unique_ptr<httptest::Server> server_;
};

// Four items: Direct has a download plus extra keys that decoding ignores, Repo only a GitHub
// link, NoCats null categories, and Zip no installable link, so three rows are stored.
constexpr char kFeed[] = R"({"items":[
  {"name":"Direct","description":"<p>Hi</p>","categories":["Graphics","Utility"],
   "authors":[{"name":"me","url":"https://me"}],
   "links":[{"type":"Download","url":"https://x/Direct.AppImage"}],
   "icons":["Direct/icons/a.png","b.png"],"screenshots":["s.png"],"extra":1},
  {"name":"Repo","categories":[],"links":[{"type":"GitHub","url":"https://github.com/o/r"}]},
  {"name":"NoCats","categories":null,"links":[{"type":"Download","url":"https://x/N.AppImage"}]},
  {"name":"Zip","links":[{"type":"Website","url":"https://w"},{"type":"Download","url":"https://x/a.zip"}]}
]})";

// A feed of many megabytes costs the refresh a few times its size, never a whole document
// tree of it.
TEST_F(FeedTest, AHugeFeedIsDecodedItemByItem) {
  std::string feed = R"({"items":[)";
  // Items are appended until the body passes 8 MiB, which gives well over 10000 of them.
  for (int i = 0; feed.size() < (8u << 20); ++i) {
    if (i > 0) feed += ",";
    feed += fmt::format(R"({{"name":"App{}","description":"{}","categories":["A","B","C"],)"
                        R"("authors":[{{"name":"n","url":"u"}}],"screenshots":["a","b","c","d"],)"
                        R"("links":[{{"type":"Download","url":"https://x/App{}.AppImage"}}]}})",
                        i, std::string(200, 'd'), i);
  }
  feed += "]}";
  const int64_t size = static_cast<int64_t>(feed.size());
  Serve(std::move(feed));
  int64_t peak = 0;
  {
    // The probe records the peak of allocated memory while it is in scope.
    testing::allocProbe probe;
    ASSERT_TRUE(backend_->Refresh(Bg())) << "";
    peak = probe.peak();
  }
  // Five times the body leaves room for the body and the decoded items, but not for a full tree of
  // the document.
  EXPECT_LT(peak, 5 * size) << "peak " << peak << " for a feed of " << size;
  EXPECT_GT(Catalog().size(), 10000u);
}

// Millions of empty items, or one item of millions of short values, are refused at the bounds
// before any tree of them is built.
TEST_F(FeedTest, AFeedOfMillionsOfValuesFailsAtTheBounds) {
  struct Case {
    std::string name, feed;
  } cases[] = {
      {"empty items", R"({"items":)" + testkit::EmptyObjects(3000000) + "}"},
      {"one item of short lists",
       R"({"items":[{"name":"A","screenshots":)" + testkit::ShortLists(9 << 20) +
           R"(,"links":[{"type":"Download","url":"https://x/A.AppImage"}]}]})"},
  };
  for (auto& c : cases) {
    const int64_t size = static_cast<int64_t>(c.feed.size());
    Serve(std::move(c.feed));
    int64_t peak = 0;
    platform::Status st;
    {
      testing::allocProbe probe;
      st = backend_->Refresh(Bg());
      peak = probe.peak();
    }
    EXPECT_THAT(ErrText(st), HasSubstr("parse feed: json: too many items")) << c.name;
    // A peak under three times the body shows the refusal comes before the values are built.
    EXPECT_LT(peak, 3 * size) << c.name << ": peak " << peak << " for a feed of " << size;
  }
}

// Rows in id order are Direct, NoCats and Repo; Zip is skipped.
TEST_F(FeedTest, RefreshStoresInstallableItemsAndSendsTheUserAgent) {
  Serve(kFeed);
  ASSERT_TRUE(backend_->Refresh(Bg())) << "";
  auto rows = Catalog();
  ASSERT_EQ(rows.size(), 3u);
  const auto& d = rows[0];
  EXPECT_EQ(d[0].Text(), "Direct");
  EXPECT_EQ(d[1].Text(), "Direct");
  EXPECT_EQ(d[2].Text(), "<p>Hi</p>");
  // Categories are stored as compact JSON text.
  EXPECT_EQ(d[3].Text(), R"(["Graphics","Utility"])");
  EXPECT_EQ(d[4].Text(), "https://x/Direct.AppImage");
  // zsync_url is written empty, and unresolvable_at starts NULL.
  EXPECT_EQ(d[5].Text(), "");
  EXPECT_EQ(d[7].Text(), "Direct/icons/a.png");
  EXPECT_TRUE(d[10].IsNull());
  auto refreshed = parseCatalogTime(d[9].Text());
  ASSERT_TRUE(refreshed) << d[9].Text();
  EXPECT_LT(platform::Time::Now().Sub(*refreshed), std::chrono::minutes(5));
  EXPECT_EQ(rows[1][0].Text(), "NoCats");
  // A null categories key is stored as the text null, and an empty list as [].
  EXPECT_EQ(rows[1][3].Text(), "null");
  EXPECT_EQ(rows[2][3].Text(), "[]");
  EXPECT_EQ(rows[2][8].Text(), "o/r");
  // Repo's home page comes from its GitHub repo.
  EXPECT_EQ(rows[2][6].Text(), "https://github.com/o/r");
  EXPECT_EQ(rows[1][9].Text(), d[9].Text());  // one time for the whole refresh

  ASSERT_EQ(server_->RequestCount(), 1u);
  const auto req = server_->Requests()[0];
  EXPECT_EQ(req.target, "/feed.json");
  EXPECT_EQ(req.headers.Get("User-Agent"), "velmora-vendaro/0.1");
}

// A mark 10 days old (240h) falls within the 30-day window and survives; one 40 days old (960h)
// does not.
TEST_F(FeedTest, YoungUnresolvableMarksSurviveARefreshAndOldOnesAreDropped) {
  Serve(kFeed);
  ASSERT_TRUE(backend_->Refresh(Bg()));
  const auto now = platform::Time::Now();
  const auto young = catalogTimeText(now.Add(-240h));
  ASSERT_TRUE(
      db_->Exec("UPDATE appimage_catalog SET unresolvable_at = ? WHERE id = 'Repo'", {young}));
  ASSERT_TRUE(db_->Exec("UPDATE appimage_catalog SET unresolvable_at = ? WHERE id = 'Direct'",
                        {catalogTimeText(now.Add(-960h))}));
  ASSERT_TRUE(backend_->Refresh(Bg()));
  auto rows = Catalog();
  EXPECT_TRUE(rows[0][10].IsNull());  // Direct: 40 days old
  EXPECT_EQ(rows[2][10].Text(), young);
  // The test expects Search to leave out the row that still carries a mark.
  EXPECT_EQ(backend_->Search(Bg(), "repo").value().size(), 0u);
  EXPECT_EQ(backend_->Search(Bg(), "direct").value().size(), 1u);
}

// After a good refresh stores three rows, every failing case must leave those same three rows.
TEST_F(FeedTest, FailuresLeaveThePreviousCatalogueWhole) {
  Serve(kFeed);
  ASSERT_TRUE(backend_->Refresh(Bg()));
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"", 404, "fetch \"" + server_->URL() + "/feed.json\": status 404"},
      {"{not json", 200, "parse feed: "},
      {R"({"items":[{"name":5}]})", 200, "parse feed: "},
      {R"({"items":[{"name":"A","links":[{"type":"GitHub","url":"a/b"}]},
                    {"name":"A","links":[{"type":"GitHub","url":"c/d"}]}]})",
       200, "insert A: "},
      // Refused before any tree is built or any item is kept.
      {R"({"items":[{"name":"A","x":)" + testkit::DeepArrays() + "}]}", 200,
       "parse feed: json: nested too deeply"},
  };
  // The cases fail at the fetch status, at JSON syntax, at a wrong value type, at the second
  // insert of the duplicate id A, and at nesting depth.
  for (const auto& c : cases) {
    Serve(c.body, c.status);
    auto st = backend_->Refresh(Bg());
    EXPECT_THAT(ErrText(st), HasSubstr(c.want)) << c.body;
    EXPECT_EQ(Catalog().size(), 3u) << c.body;
  }
  // A body beyond the limit is not read on.
  Serve(kFeed);
  // A max_body of 64 bytes is smaller than kFeed, so the fetch fails with ErrBodyTooLarge, wrapped
  // under the fetch text.
  const auto big = fetchAndStoreFeed(Bg(), *db_, server_->URL() + "/feed.json", 64);
  EXPECT_THAT(ErrText(big), HasSubstr("fetch \"" + server_->URL() + "/feed.json\": "));
  EXPECT_TRUE(!big && platform::Is(big.error(), platform::http::ErrBodyTooLarge()));
  EXPECT_EQ(Catalog().size(), 3u);
  // Nothing listens on port 1.
  ASSERT_TRUE(backend_->AddRepository(Bg(), "", "http://127.0.0.1:1/feed.json"));
  EXPECT_THAT(ErrText(backend_->Refresh(Bg())),
              HasSubstr("fetch \"http://127.0.0.1:1/feed.json\": "));
  EXPECT_EQ(Catalog().size(), 3u);
}

}  // namespace
}  // namespace vendaro::appimage
