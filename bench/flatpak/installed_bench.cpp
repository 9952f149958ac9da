// The cost of listing 10,000 installed applications, each exporting one desktop entry, against
// running the stub tool alone that prints their rows (goal: at most 1.2 times the tool).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/flatpak/stub_flatpak.hpp"
#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/platform/process/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vendaro;
using Clock = std::chrono::steady_clock;

constexpr int kApps = 10000;

struct Setup {
  bench::StubFlatpak world{"flatpak-installed-bench"};
  std::shared_ptr<flatpak::Adapter> adapter;

  Setup() {
    const fs::path apps = world.dir / "data/flatpak/exports/share/applications";
    fs::create_directories(apps);
    std::ofstream rows(world.Rows());
    for (int i = 0; i < kApps; ++i) {
      const std::string id = "org.bench.App" + std::to_string(i);
      rows << id << "\tBench App " << i << "\t1." << i << "\tstable\tx86_64\t1.0 MB\tflathub\n";
      std::ofstream(apps / (id + ".desktop")) << "[Desktop Entry]\nName=Bench App " << i << "\n";
    }
    rows.close();
    adapter = flatpak::New("user", nullptr, nullptr, nullptr);
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThreadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Each iteration runs the stub tool alone, then the whole listing; ratio is the median of the
// iterations' listing time in units of the tool's, so that a stall of either (this machine
// shares its cores) does not decide it. list_cpu_ms is the calling thread's own processor
// time in a listing. The first listing of the process, whose fresh records are page faults
// (costly on a virtual machine), is reported apart as first_ms and not counted.
void BM_ListInstalled10000Entries(benchmark::State& state) {
  static Setup setup;
  const auto ctx = platform::Context::Background();
  platform::process::Command tool;
  tool.program = setup.world.Tool().string();
  tool.args = {"--user", "list", "--app"};
  const auto first_start = Clock::now();
  if (auto first = setup.adapter->ListInstalled(ctx); !first || first->size() != kApps) {
    state.SkipWithError("first listing failed");
    return;
  }
  state.counters["first_ms"] = 1000 * Seconds(Clock::now() - first_start);
  double tool_s = 0, list_s = 0, cpu_s = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto start = Clock::now();
    auto rows = platform::process::Output(ctx, tool);
    const double tool_once = Seconds(Clock::now() - start);
    const double cpu_start = ThreadCPUSeconds();
    start = Clock::now();
    auto list = setup.adapter->ListInstalled(ctx);
    const double list_once = Seconds(Clock::now() - start);
    cpu_s += ThreadCPUSeconds() - cpu_start;
    tool_s += tool_once;
    list_s += list_once;
    ratios.push_back(list_once / tool_once);
    if (!rows || !list || list->size() != kApps || list->back().DesktopIDs.size() != 1) {
      state.SkipWithError("listing lost entries");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.counters["tool_ms"] = 1000 * tool_s / static_cast<double>(state.iterations());
  state.counters["list_ms"] = 1000 * list_s / static_cast<double>(state.iterations());
  state.counters["list_cpu_ms"] = 1000 * cpu_s / static_cast<double>(state.iterations());
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_ListInstalled10000Entries)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
