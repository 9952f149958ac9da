// The cost of listing 10,000 installed applications, each exporting one desktop entry, against
// running the stub tool alone that prints their rows (goal: at most 1.2 times the tool).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/platform/process/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vendaro;
using Clock = std::chrono::steady_clock;

constexpr int kApps = 10000;

struct Setup {
  fs::path dir;
  std::shared_ptr<flatpak::Adapter> adapter;

  Setup() {
    char tmpl[] = "/tmp/vendaro-flatpak-installed-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const fs::path apps = dir / "data/flatpak/exports/share/applications";
    fs::create_directories(apps);
    fs::create_directories(dir / "bin");
    std::ofstream rows(dir / "rows");
    for (int i = 0; i < kApps; ++i) {
      const std::string id = "org.bench.App" + std::to_string(i);
      rows << id << "\tBench App " << i << "\t1." << i << "\tstable\tx86_64\t1.0 MB\tflathub\n";
      std::ofstream(apps / (id + ".desktop")) << "[Desktop Entry]\nName=Bench App " << i << "\n";
    }
    rows.close();
    std::ofstream(dir / "bin/flatpak")
        << "#!/bin/sh\nexec cat \"" << (dir / "rows").string() << "\"\n";
    fs::permissions(dir / "bin/flatpak", fs::perms::owner_all);
    setenv("PATH", (dir.string() + "/bin:/usr/bin:/bin").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    adapter = flatpak::New("user", nullptr, nullptr, nullptr);
  }
  ~Setup() { fs::remove_all(dir); }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration runs the stub tool alone, then the whole listing; the ratio of the two
// totals is the listing's cost in units of the tool's.
void BM_ListInstalled10000Entries(benchmark::State& state) {
  static Setup setup;
  const auto ctx = platform::Context::Background();
  platform::process::Command tool;
  tool.program = (setup.dir / "bin/flatpak").string();
  tool.args = {"--user", "list", "--app"};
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
BENCHMARK(BM_ListInstalled10000Entries)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
