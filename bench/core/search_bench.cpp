// Federated search costs: ranking and grouping of a full result set on one core, and a
// search over slow backends, which should cost about one backend's time because the backends
// are asked at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/core/service/search.hpp"
#include "internal/testkit/testkit.hpp"

namespace vendaro {
namespace {

const std::vector<std::string> kBackends = {"flatpak", "brew", "nix", "snap", "appimage"};

// 50 hits of one backend; every third application is offered by each backend, so that
// grouping has real groups to build.
std::vector<api::SearchResult> BackendHits(const std::string& backend, int index) {
  std::vector<api::SearchResult> hits;
  for (int i = 0; i < 50; ++i) {
    const std::string app =
        i % 3 == 0 ? "editor" + std::to_string(i) : "tool" + std::to_string(index * 100 + i);
    const std::string id = backend == "flatpak" ? "org.example." + app : app;
    auto hit = testkit::Hit(backend, id, app, "An editor for text and other " + app + " data");
    hit.AppStream.emplace();
    hit.AppStream->Keywords = {"Editor", "Text", "Development", "Writing", app};
    hits.push_back(std::move(hit));
  }
  return hits;
}

service::InstalledRefs Installed() {
  std::unordered_map<std::string, service::InstalledSet> sets;
  for (int i = 0; i < 500; ++i) {
    const auto& backend = kBackends[i % kBackends.size()];
    sets[backend].insert("installed-package-" + std::to_string(i));
  }
  sets["brew"].insert("editor3");
  service::InstalledRefs refs;
  for (auto& [backend, set] : sets) {
    refs[backend] = std::make_shared<const service::InstalledSet>(std::move(set));
  }
  return refs;
}

void BM_RankAndGroup(benchmark::State& state) {
  std::vector<std::vector<api::SearchResult>> per_backend;
  for (std::size_t i = 0; i < kBackends.size(); ++i) {
    per_backend.push_back(BackendHits(kBackends[i], static_cast<int>(i)));
  }
  service::GroupingInputs in;
  in.order = kBackends;
  in.installed = Installed();
  const std::string query = "text editor";
  for (auto _ : state) {
    state.PauseTiming();  // the backends' answers arrive as fresh lists
    auto answers = per_backend;
    state.ResumeTiming();
    std::vector<api::SearchResult> all;
    all.reserve(answers.size() * 50);
    for (auto& hits : answers) {
      for (auto& hit : service::rankSearch(std::move(hits), query, 50))
        all.push_back(std::move(hit));
    }
    auto results = service::groupSearch(service::rankSearch(std::move(all), query, 200), in);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_RankAndGroup)->Unit(benchmark::kMicrosecond);

// Each backend takes 20 ms to answer a search; the request should take about 20 ms, not 100.
void BM_SearchOverSlowBackends(benchmark::State& state) {
  testkit::FacadeFixture f(api::DaemonSettings{});
  for (std::size_t i = 0; i < kBackends.size(); ++i) {
    auto b = testkit::NewFake<>(kBackends[i]);
    b->SetHits(BackendHits(kBackends[i], static_cast<int>(i)));
    b->OnCall("Search", [](const testkit::Call&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the backend's latency
    });
    f.vendaro->Register(kBackends[i], b);
  }
  const auto ctx = platform::Context::Background();
  for (auto _ : state) {
    auto results = f.vendaro->Search(ctx, "editor");
    benchmark::DoNotOptimize(results);
  }
  state.counters["backends"] = static_cast<double>(kBackends.size());
}
BENCHMARK(BM_SearchOverSlowBackends)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace vendaro

BENCHMARK_MAIN();
