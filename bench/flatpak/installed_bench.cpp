// The cost of listing 10,000 installed applications, each exporting one desktop entry, against
// running the stub tool alone that prints their rows (goal: at most 1.2 times the tool).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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

// Each iteration runs the stub tool alone, then the whole listing; the ratio of the two
// totals is the listing's cost in units of the tool's. The first listing of the process,
// whose 10 MB of fresh records are page faults (costly on a virtual machine), is reported
// apart as first_ms and not counted in the ratio.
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
  double tool_s = 0, list_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto rows = platform::process::Output(ctx, tool);
    tool_s += Seconds(Clock::now() - start);
    start = Clock::now();
    auto list = setup.adapter->ListInstalled(ctx);
    list_s += Seconds(Clock::now() - start);
    if (!rows || !list || list->size() != kApps || list->back().DesktopIDs.size() != 1) {
      state.SkipWithError("listing lost entries");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.counters["tool_ms"] = 1000 * tool_s / static_cast<double>(state.iterations());
  state.counters["list_ms"] = 1000 * list_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = tool_s > 0 ? list_s / tool_s : 0;
}
BENCHMARK(BM_ListInstalled10000Entries)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
