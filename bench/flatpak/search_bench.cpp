// The cost of a Flatpak search of 5,000 hits, with a catalogue index of 5,000 applications.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/flatpak/stub_flatpak.hpp"
#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/core/service/search.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vendaro;

// The search term "app" matches every one of these rows, yet the benchmarks expect exactly
// service::kSearchHitsPerBackend hits rather than kRows.
constexpr int kRows = 5000;

// Each benchmark holds its own static Setup, so each one builds its own stub directory and points
// PATH and XDG_DATA_HOME at it when that benchmark first runs.
struct Setup {
  bench::StubFlatpak world{"flatpak-bench"};
  std::shared_ptr<flatpak::Adapter> adapter;

  Setup() {
    // The catalogue goes under the stub's data directory, which StubFlatpak has already made
    // XDG_DATA_HOME.
    const fs::path active = world.dir / "data/flatpak/appstream/flathub/x86_64/active";
    fs::create_directories(active);
    std::ofstream catalogue(active / "appstream.xml");
    std::ofstream rows(world.Rows());
    catalogue << "<?xml version=\"1.0\"?>\n<components origin=\"flathub\">\n";
    for (int i = 0; i < kRows; ++i) {
      const std::string id = "org.bench.App" + std::to_string(i);
      catalogue << "<component type=\"desktop-application\"><id>" << id << "</id><name>Bench App "
                << i << "</name><summary>Summary of app " << i
                << "</summary><project_license>MIT</project_license>"
                << "<url type=\"homepage\">https://example.org/" << i << "</url>"
                << "<icon type=\"remote\" width=\"64\" height=\"64\">https://example.org/" << i
                << ".png</icon><categories><category>Utility</category></categories>"
                << "<keywords><keyword>bench</keyword></keywords></component>\n";
      // Tab-separated row fields are id, name, version, description and remote; for i = 7 the row
      // is "org.bench.App7", "Bench App 7", "1.7", the description and "flathub".
      rows << id << "\tBench App " << i << "\t1." << i << "\tAn app for benchmarks\tflathub\n";
    }
    catalogue << "</components>\n";
    // Both files are closed so their buffered contents reach disk before Refresh and the stub tool
    // read them.
    catalogue.close();
    rows.close();
    // The result of Refresh is discarded, so setup goes on whatever it reports.
    auto index = appstream::NewFlatpakIndex("user");
    (void)index->Refresh();
    // Only the index is given to the adapter; its other three dependencies are null.
    adapter = flatpak::New("user", nullptr, index, nullptr);
  }
};

// Our own cost: the tool's 5,000 rows parsed, ranked, the best enriched from the index.
// Goal: 50 ms.
void BM_OwnCostOfSearch5000Rows(benchmark::State& state) {
  static Setup setup;
  // The rows are read once, outside the timed loop, so each iteration measures parsing, ranking
  // and enrichment but not file reading.
  const std::string rows = [] {
    std::ifstream in(setup.world.Rows());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (auto _ : state) {
    auto hits = setup.adapter->searchRows(rows, "app");
    // A count other than kSearchHitsPerBackend ends the run with an error instead of timing a
    // wrong result.
    if (hits.size() != service::kSearchHitsPerBackend) {
      state.SkipWithError("rows lost");
      break;
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_OwnCostOfSearch5000Rows)->Unit(benchmark::kMillisecond);

// For comparison, the whole search with the stub tool run as a process (whose start-up
// dominates on slow machines).
void BM_SearchWithStubTool5000Rows(benchmark::State& state) {
  static Setup setup;
  const auto ctx = platform::Context::Background();
  for (auto _ : state) {
    // Search runs bin/flatpak through the stub's PATH on every iteration, so process start-up is
    // part of each timing.
    auto hits = setup.adapter->Search(ctx, "app");
    if (!hits || hits->size() != service::kSearchHitsPerBackend) {
      state.SkipWithError("search failed");
      break;
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchWithStubTool5000Rows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
