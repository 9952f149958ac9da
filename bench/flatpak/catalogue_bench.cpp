// The Flatpak backend over a Flathub-sized catalogue (5,000 components, about 60 MB of XML),
// inside the adapter without the bus (daemon_bench.cpp has the same figures through the
// daemon):
// resident memory of a fresh process after the index loads and after a burst of queries,
// the first category query after a restart with the compiled index on disk against the
// same query compiling from XML, a warm category query, and a search with enrichment after
// the cut against enriching every row first. Each prints its ratio to its goal.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/appstream/catalogue_generator.hpp"
#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/core/service/search.hpp"
#include "internal/platform/limits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vendaro;
using Clock = std::chrono::steady_clock;

constexpr double kRSSGoalMB = 40;
constexpr double kBurstGoal = 1.3;
constexpr double kFirstQueryGoalMs = 50;
constexpr double kWarmCategoryGoalMs = 10;

std::string Self;  // this program, run again as the measured process

double RSSMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

struct Setup {
  fs::path dir;
  bench::GeneratedCatalogue catalogue;
  std::string rows;  // the tool's search output for every application

  Setup() {
    char tmpl[] = "/tmp/vendaro-flatpak-catalogue-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const fs::path active = dir / "data/flatpak/appstream/flathub/x86_64/active";
    fs::create_directories(active / "icons/64x64");
    fs::create_directories(dir / "state");
    catalogue = bench::WriteCatalogue((active / "appstream.xml.gz").string());
    for (size_t i = 0; i < 1000 && i < catalogue.ids.size(); ++i) {
      std::ofstream(active / "icons/64x64" / (catalogue.ids[i] + ".png")) << "png";
    }
    for (size_t i = 0; i < catalogue.ids.size(); ++i) {
      rows += catalogue.ids[i] + "\tApp " + std::to_string(i) + "\t1.0\t\tflathub\n";
    }
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // The compiled index exists once, as after the daemon's first run.
    (void)Index(true)->Refresh();
  }
  ~Setup() { fs::remove_all(dir); }

  std::string Cache() const { return (dir / "state" / appstream::kIndexCacheFile).string(); }
  std::shared_ptr<appstream::FlatpakIndex> Index(bool cached) const {
    appstream::FlatpakIndexOptions o;
    o.locales = {"de_DE", "de"};
    if (cached) o.cache_path = Cache();
    return appstream::NewFlatpakIndex("user", o);
  }
};

Setup& Get() {
  static Setup s;
  return s;
}

// ---- the measured process: loads, prints its RSS, runs the burst, prints its RSS again.

int RunChild(const std::string& data_home, const std::string& cache) {
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  platform::LimitMallocArenas();  // as the daemons do at start
  appstream::FlatpakIndexOptions o;
  o.locales = {"de_DE", "de"};
  o.cache_path = cache;
  auto index = appstream::NewFlatpakIndex("user", o);
  auto adapter = flatpak::New("user", nullptr, index, nullptr);
  const auto ctx = platform::Context::Background();
  if (!adapter->SearchByCategory(ctx, "Game")) return 1;
  const double loaded = RSSMB();
  std::string rows;
  index->Each([&](const std::string& id, const appstream::Enriched&) {
    rows += id + "\tApp\t1.0\t\tflathub\n";
    return true;
  });
  std::atomic<bool> stop = false;
  std::vector<std::thread> burst;
  for (int t = 0; t < 16; ++t) {
    burst.emplace_back([&, t] {
      const char* cats[] = {"Game", "Office", "Utility", "Graphics"};
      for (int n = 0; !stop; ++n) {
        if (t % 2 == 0) {
          benchmark::DoNotOptimize(adapter->SearchByCategory(ctx, cats[(t + n) % 4]));
        } else {
          benchmark::DoNotOptimize(adapter->searchRows(rows, n % 2 ? "chess" : "map game"));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a timed burst, not a wait
  stop = true;
  for (auto& th : burst) th.join();
  // Read as it is: the daemon trims only once it has been idle for a while.
  const double after_burst = RSSMB();
  std::printf("%f %f\n", loaded, after_burst);
  return 0;
}

struct rssFigures {
  double loaded, burst;  // MB
};

rssFigures MeasureChild(bool with_cache) {
  Setup& s = Get();
  const std::string cache = with_cache ? s.Cache() : std::string();
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execl(Self.c_str(), Self.c_str(), "--child", (s.dir / "data").c_str(), cache.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[128] = {};
  size_t got = 0;
  for (ssize_t n;
       got < sizeof(buf) - 1 && (n = read(fds[0], buf + got, sizeof(buf) - 1 - got)) > 0;)
    got += static_cast<size_t>(n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double loaded = -1, burst = -1;
  if (std::sscanf(buf, "%lf %lf", &loaded, &burst) != 2) return {-1, -1};
  return {loaded, burst};
}

void ReportRSS(benchmark::State& state, bool with_cache) {
  rssFigures rss{};
  for (auto _ : state) rss = MeasureChild(with_cache);
  if (rss.loaded < 0) state.SkipWithError("measured process failed");
  state.counters["rss_after_load_mb"] = rss.loaded;
  state.counters["rss_after_burst_mb"] = rss.burst;
  state.counters["load_vs_goal"] = rss.loaded / kRSSGoalMB;
  state.counters["burst_vs_load"] = rss.burst / rss.loaded;
  state.counters["burst_vs_goal"] = rss.burst / rss.loaded / kBurstGoal;
}

// A fresh process whose index maps the compiled file. Goals: 40 MB; the burst 1.3x that.
void BM_RSSRestartWithCache(benchmark::State& state) { ReportRSS(state, true); }
BENCHMARK(BM_RSSRestartWithCache)->Iterations(1)->Unit(benchmark::kSecond);

// A fresh process that compiles the index from XML (the very first start).
void BM_RSSFirstStart(benchmark::State& state) {
  fs::remove(Get().Cache());
  ReportRSS(state, true);
}
BENCHMARK(BM_RSSFirstStart)->Iterations(1)->Unit(benchmark::kSecond);

// ---- first category query after a restart: mapped file against compiling from XML.

double FirstQueryMs(bool cached, size_t* hits) {
  Setup& s = Get();
  auto adapter = flatpak::New("user", nullptr, s.Index(cached), nullptr);
  const auto start = Clock::now();
  auto r = adapter->SearchByCategory(platform::Context::Background(), "Game");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  *hits = r ? r->size() : 0;
  return ms;
}

void BM_FirstCategoryQueryAfterRestart(benchmark::State& state) {
  Setup& s = Get();
  (void)s.Index(true)->Refresh();  // the file as the previous run left it
  size_t hits = 0;
  double total = 0;
  for (auto _ : state) {
    const double ms = FirstQueryMs(true, &hits);
    state.SetIterationTime(ms / 1000);
    total += ms;
  }
  const double cached = total / static_cast<double>(state.iterations());
  const double rebuilt = FirstQueryMs(false, &hits);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["cached_ms"] = cached;
  state.counters["from_xml_ms"] = rebuilt;
  state.counters["from_xml_vs_cached"] = rebuilt / cached;
  state.counters["cached_vs_goal"] = cached / kFirstQueryGoalMs;
}
BENCHMARK(BM_FirstCategoryQueryAfterRestart)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// ---- warm category query, daemon side.

void BM_WarmSearchByCategoryGame(benchmark::State& state) {
  Setup& s = Get();
  auto adapter = flatpak::New("user", nullptr, s.Index(true), nullptr);
  const auto ctx = platform::Context::Background();
  size_t hits = adapter->SearchByCategory(ctx, "Game")->size();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = adapter->SearchByCategory(ctx, "Game");
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    hits = r->size();
    benchmark::DoNotOptimize(r);
  }
  const double ms = total / static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["vs_goal"] = ms / kWarmCategoryGoalMs;
}
BENCHMARK(BM_WarmSearchByCategoryGame)->Unit(benchmark::kMillisecond);

// ---- search: rank and cut, then enrich, against enriching every row before the rank.

void BM_SearchRowsEnrichAfterCut(benchmark::State& state) {
  Setup& s = Get();
  auto index = s.Index(true);
  auto adapter = flatpak::New("user", nullptr, index, nullptr);
  const auto one = [&] { return adapter->searchRows(s.rows, "chess"); };
  double cut_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(one());
    cut_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  cut_ms /= static_cast<double>(state.iterations());
  // Every row enriched first, as the backend did before: the same lookups for all rows.
  const auto start = Clock::now();
  std::vector<api::SearchResult> all;
  for (const auto& id : s.catalogue.ids) {
    api::SearchResult r;
    r.ID = r.AppID = id;
    r.Name = "App";
    if (auto e = index->Lookup(id)) {
      r.Summary = e->Summary;
      r.AppStream = std::move(e->AppStream);
      r.IconURL = e->IconURL;
    }
    r.AddonCount = index->AddonCount(id);
    all.push_back(std::move(r));
  }
  benchmark::DoNotOptimize(service::rankSearch(std::move(all), "chess", 50));
  const double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  state.counters["rows"] = static_cast<double>(s.catalogue.ids.size());
  state.counters["enrich_all_ms"] = all_ms;
  state.counters["enrich_after_cut_ms"] = cut_ms;
  state.counters["all_vs_cut"] = all_ms / cut_ms;
}
BENCHMARK(BM_SearchRowsEnrichAfterCut)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Self = fs::canonical("/proc/self/exe").string();
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return RunChild(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
