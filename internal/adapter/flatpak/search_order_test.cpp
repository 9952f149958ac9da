// The hits of a search as the federated search takes them (ranked, the best 50), compared
// with a recorded answer on a varied catalogue: order and every member.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/adapter/appstream/test_fixtures.hpp"
#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/flatpak/fake_tool_test.hpp"
#include "internal/core/service/search.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::flatpak {
namespace {

using testing::FakeTool;

// Rows of the tool for the catalogue's ids and a few it does not know; some without name
// or description, so that the catalogue's texts count for the rank.
std::string Rows() {
  std::string rows;
  for (int i = 0; i < 95; ++i) {
    const std::string n = std::to_string(i);
    const std::string id = "org.sample.App" + n + (i % 10 == 9 ? ".Plugin" : "");
    const std::string name = i % 6 == 0 ? "" : "Row " + n + (i % 9 == 0 ? " chess" : "");
    const std::string text = i % 4 == 0 ? "" : (i % 8 == 1 ? "a game of" : "other");
    rows += id + "\t" + name + "\t" + n + ".0\t" + text + "\tflathub\n";
  }
  return rows;
}

std::string Dump(const std::vector<api::SearchResult>& hits, const std::string& dir) {
  std::string out;
  for (const auto& h : hits) {
    std::string line = platform::EncodeJson(h);
    for (auto at = line.find(dir); at != std::string::npos; at = line.find(dir, at)) {
      line.replace(at, dir.size(), "<dir>");
    }
    out += line + "\n";
  }
  return out;
}

TEST(SearchOrder, RankedHitsSameAsRecorded) {
  FakeTool tool;
  tool.Catalogue("flathub", appstream::testing::SampleComponents(0, 90));
  for (int i = 0; i < 90; i += 4) {
    tool.Put(
        "appstream/flathub/x86_64/active/icons/64x64/org.sample.App" + std::to_string(i) + ".png",
        "png");
  }
  tool.Answer("--user search *", Rows());
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);
  std::string got;
  for (const char* query : {"chess game", "App1", "", "nothing"}) {
    auto hits = a->Search(testkit::Background(), query);
    ASSERT_TRUE(hits.has_value());
    got += std::string("query [") + query + "]\n" +
           Dump(service::rankSearch(std::move(*hits), query, 50), tool.dir().string());
  }
  // The backend itself gives only the hits that survive the cut, each enriched.
  auto cut = a->Search(testkit::Background(), "chess game");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), service::kSearchHitsPerBackend);
  EXPECT_EQ(cut->back().License.empty(), false);
  if (std::getenv("RECORD")) std::ofstream("testdata/search_order.txt") << got;
  std::ifstream in("testdata/search_order.txt");
  const std::string want(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vendaro::flatpak
