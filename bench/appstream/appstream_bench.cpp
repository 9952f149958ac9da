// Parse and index a Flathub-sized catalogue, and enrich lookups from the index.
//
// Reported: bytes_per_second (XML before compression) and peak_rss_mb, the process's peak
// resident size after the benchmark (the generator writes the catalogue in pieces, so the
// peak belongs to the parse and the index).
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/appstream/catalogue_generator.hpp"
#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/appstream/parser.hpp"
#include "internal/platform/gzip/gzip.hpp"

namespace vendaro::bench {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string root;
  GeneratedCatalogue catalogue;

  Fixture() {
    root =
        (fs::temp_directory_path() / fmt::format("vendaro-appstream-bench-{}", getpid())).string();
    const std::string active = root + "/appstream/flathub/x86_64/active";
    fs::create_directories(active + "/icons/64x64");
    catalogue = WriteCatalogue(active + "/appstream.xml.gz");
    // Cached icons on disk for the first thousand applications.
    for (size_t i = 0; i < 1000 && i < catalogue.ids.size(); ++i) {
      std::ofstream(active + "/icons/64x64/" + catalogue.ids[i] + ".png") << "png";
    }
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

double PeakRSSMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void Report(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["xml_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_mb"] = PeakRSSMB();
}

// What zlib and expat alone cost: inflate and tokenize without handlers.
void BM_ExpatZlibOnly(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    auto gz = platform::gzip::Reader::Open(std::make_unique<platform::gzip::FileReader>(
        open(f.catalogue.path.c_str(), O_RDONLY | O_CLOEXEC)));
    XML_Parser p = XML_ParserCreate(nullptr);
    while (true) {
      void* buf = XML_GetBuffer(p, 256 * 1024);
      auto n = (*gz)->Read(static_cast<char*>(buf), 256 * 1024);
      if (!n || XML_ParseBuffer(p, static_cast<int>(*n), *n == 0) != XML_STATUS_OK || *n == 0)
        break;
    }
    XML_ParserFree(p);
  }
  Report(state, f.catalogue.xml_bytes);
}

// Decoding into components that are dropped at once.
void BM_ParseStream(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    size_t n = 0;
    auto root = appstream::ParseFileEach(f.catalogue.path, [&](appstream::Component&&) { ++n; });
    if (!root || n != f.catalogue.ids.size()) state.SkipWithError("parse failed");
  }
  Report(state, f.catalogue.xml_bytes);
}

// Decoding as a load does, for its locales, into components that are dropped at once: what
// the load costs before it compiles.
void BM_ParseChosen(benchmark::State& state) {
  Fixture& f = Get();
  const appstream::Locales locales{"de_DE", "de"};
  for (auto _ : state) {
    size_t n = 0;
    auto root = appstream::ParseFileEach(
        f.catalogue.path, [&](appstream::Component&&) { ++n; }, &locales);
    if (!root || n != f.catalogue.ids.size()) state.SkipWithError("parse failed");
  }
  Report(state, f.catalogue.xml_bytes);
}

// The whole load of an index: discover, parse, keep the chosen texts, index.
void BM_ParseAndIndex(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    auto index =
        appstream::NewFlatpakIndex("system", {.base_dir = f.root, .locales = {"de_DE", "de"}});
    if (!index->Refresh()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(index->Superseded("x"));
  }
  Report(state, f.catalogue.xml_bytes);
}

// 1,000 hits looked up and enriched, as a search result page of the backend asks for them.
void BM_Lookup1000(benchmark::State& state) {
  Fixture& f = Get();
  auto index =
      appstream::NewFlatpakIndex("system", {.base_dir = f.root, .locales = {"de_DE", "de"}});
  if (!index->Refresh()) state.SkipWithError("load failed");
  const size_t stride = f.catalogue.ids.size() / 1000;
  for (auto _ : state) {
    for (size_t i = 0; i < 1000; ++i) {
      auto e = index->Lookup(f.catalogue.ids[(i * stride) % f.catalogue.ids.size()]);
      if (!e) state.SkipWithError("missing entry");
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["peak_rss_mb"] = PeakRSSMB();
}

BENCHMARK(BM_ExpatZlibOnly)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseStream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseChosen)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseAndIndex)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Lookup1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vendaro::bench

BENCHMARK_MAIN();
