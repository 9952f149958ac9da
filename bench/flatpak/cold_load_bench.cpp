// Cold load of the catalogue index through the daemon: vendaro-system started afresh on a
// private system bus, with the Flathub-sized catalogue of bench/appstream (5,000 components,
// about 60 MB of XML) in its Flatpak installation and no compiled index on disk, so that its
// first SearchByCategory("Game") compiles the index from XML. The load's cost is that first
// call less a warm one; its floor is inflating and tokenizing the same file with zlib and
// expat alone, measured in this process in the same run. The daemon's peak resident size
// (VmHWM) is read from /proc after the load. Goals: at most 1.3x the floor, at most 60 MiB.
// Runs as root with the daemon's fixed paths private (tests/startup), as the start-up
// benchmark does.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/appstream/catalogue_generator.hpp"
#include "internal/platform/bus/connection.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/gzip/gzip.hpp"
#include "tests/harness/child.hpp"
#include "tests/harness/test_bus.hpp"
#include "tests/startup/sandbox.hpp"

namespace vendaro::tests {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kFloorGoal = 1.3;
constexpr double kPeakGoalMiB = 60;
constexpr char kName[] = "io.velmora.Vendaro.System";
constexpr char kCache[] = "/var/lib/velmora-vendaro/flatpak-catalogue.index";

// The sandbox and the catalogue, made once per process.
struct World : DaemonSandbox {
  bench::GeneratedCatalogue catalogue;
  std::string bin;  // PATH of the daemon: a flatpak that lists nothing

  static World& Get() {
    static World w;
    return w;
  }

 private:
  World() {
    if (!error.empty()) return;
    const std::string active = "/var/lib/flatpak/appstream/flathub/x86_64/active";
    fs::create_directories(active + "/icons/64x64");
    catalogue = bench::WriteCatalogue(active + "/appstream.xml.gz");
    for (size_t i = 0; i < 1000 && i < catalogue.ids.size(); ++i) {
      std::ofstream(active + "/icons/64x64/" + catalogue.ids[i] + ".png") << "png";
    }
    bin = scratch.Path() + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/flatpak") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin + "/flatpak", fs::perms::owner_all);
  }
};

long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// The floor: inflate and tokenize the catalogue without handlers, in seconds.
double ExpatZlibSeconds(const std::string& path) {
  const auto start = Clock::now();
  auto gz = platform::gzip::Reader::Open(
      std::make_unique<platform::gzip::FileReader>(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!gz) return -1;
  XML_Parser p = XML_ParserCreate(nullptr);
  for (;;) {
    void* buf = XML_GetBuffer(p, 256 * 1024);
    auto n = (*gz)->Read(static_cast<char*>(buf), 256 * 1024);
    if (!n || XML_ParseBuffer(p, static_cast<int>(*n), *n == 0) != XML_STATUS_OK || *n == 0) break;
  }
  XML_ParserFree(p);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ColdLoad {
  double first_s = 0, warm_s = 0;
  long peak_kib = 0, rss_kib = 0;
};

// One daemon from start to stop; false with why set when something failed.
bool RunDaemon(World& w, ColdLoad& out, std::string& why) {
  fs::remove(kCache);
  auto daemon = Child::Start({
      .argv = {VENDARO_SYSTEM_DAEMON},
      .env = {{"PATH", w.bin + ":/usr/bin:/bin"}, w.bus->SystemBusEnv()},
      .log_path = w.scratch.Path() + "/daemon.log",
  });
  if (!daemon) {
    why = daemon.error().What();
    return false;
  }
  if (!w.bus->WaitForName(kName, std::chrono::seconds(60))) {
    why = "no daemon on the bus: " + ReadFileText((*daemon)->LogPath());
    return false;
  }
  auto conn = w.bus->Connect();
  if (!conn) {
    why = conn.error().What();
    return false;
  }
  auto call = [&]() -> double {
    const auto start = Clock::now();
    auto reply = (*conn)->Call(
        platform::Context::Background(), kName, "/io/velmora/Vendaro/System", kName,
        "SearchByCategory", platform::bus::Variant::Tuple({platform::bus::Variant::String("Game")}),
        "(s)");
    if (!reply) {
      why = reply.error().What();
      return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  out.first_s = call();
  out.peak_kib = StatusKiB((*daemon)->Pid(), "VmHWM:");
  out.rss_kib = StatusKiB((*daemon)->Pid(), "VmRSS:");
  out.warm_s = out.first_s < 0 ? -1 : call();
  (*daemon)->Stop(std::chrono::seconds(60));
  (void)w.bus->WaitForNameGone(kName, std::chrono::seconds(60));
  struct stat st {};
  if (out.warm_s >= 0 && ::stat(kCache, &st) != 0) why = "the daemon wrote no compiled index";
  return out.warm_s >= 0 && why.empty();
}

void BM_ColdLoadThroughDaemon(benchmark::State& state) {
  World& w = World::Get();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  std::vector<double> loads, floors;
  long peak = 0, rss = 0;
  std::string why;
  for (auto _ : state) {
    floors.push_back(ExpatZlibSeconds(w.catalogue.path));
    ColdLoad c;
    if (!RunDaemon(w, c, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    loads.push_back(c.first_s - c.warm_s);
    peak = std::max(peak, c.peak_kib);
    rss = std::max(rss, c.rss_kib);
    state.SetIterationTime(c.first_s - c.warm_s);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double load = median(loads), floor = median(floors);
  state.counters["cold_load_ms"] = load * 1000;
  state.counters["expat_zlib_floor_ms"] = floor * 1000;
  state.counters["load_vs_floor"] = load / floor;
  state.counters["load_vs_floor_goal"] = load / floor / kFloorGoal;
  state.counters["daemon_peak_mib"] = static_cast<double>(peak) / 1024.0;
  state.counters["daemon_peak_vs_goal"] = static_cast<double>(peak) / 1024.0 / kPeakGoalMiB;
  state.counters["daemon_rss_after_load_mib"] = static_cast<double>(rss) / 1024.0;
  state.counters["xml_mb"] = static_cast<double>(w.catalogue.xml_bytes) / 1e6;
}
BENCHMARK(BM_ColdLoadThroughDaemon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vendaro::tests

BENCHMARK_MAIN();
