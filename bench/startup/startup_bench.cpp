// Start-up of vendaro-system without any backend tool on PATH: the time from spawning the
// process to its "vendaro-system online" record (goal: at most 100 ms), and its resident
// memory once idle (goal: at most 20 MB, reported as rss_mb); and start-up with a nix that
// never answers, against the first in the same run. The floor of the first is a minimal GDBus
// service (minimal_service.cpp) started the same way, in turn with the daemon. Runs as root with
// the fixed paths private and empty, on a private system bus.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/startup/daemon_process.hpp"

extern char** environ;

namespace vendaro::tests {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the process exists and is not a zombie (one whose parent ended waits for init).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// One start-up to the online record and a clean stop; the seconds to online, or none with
// why set.
std::optional<double> StartOnce(const std::vector<std::string>& env, long* rss, std::string& why) {
  DaemonProcess d;
  const auto start = Clock::now();
  if (!SpawnDaemon(d, VENDARO_SYSTEM_DAEMON, env) ||
      !d.WaitFor("msg=\"vendaro-system online\"", std::chrono::seconds(10))) {
    why = "no online record: " + d.buffer;
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rss != nullptr && d.WaitFor("msg=\"poller starting\"", std::chrono::seconds(10))) {
    *rss = std::max(*rss, d.StatusKiB("VmRSS"));
  }
  if (d.Stop() != 0) {
    why = "unclean exit: " + d.buffer;
    return std::nullopt;
  }
  (void)SharedSandbox().bus->WaitForNameGone("io.velmora.Vendaro.System");
  return seconds;
}

// The floor: a minimal GDBus service to its "online" line, on the same bus and environment.
std::optional<double> FloorOnce(const std::vector<std::string>& env, std::string& why) {
  DaemonProcess d;
  const auto start = Clock::now();
  if (!SpawnDaemon(d, VENDARO_MINIMAL_SERVICE, env) ||
      !d.WaitFor("online", std::chrono::seconds(10))) {
    why = "minimal service not online: " + d.buffer;
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  d.Stop();
  (void)SharedSandbox().bus->WaitForNameGone("io.velmora.Bench.Minimal");
  return seconds;
}

void BM_StartupToOnline(benchmark::State& state) {
  auto& box = SharedSandbox();
  if (!box.error.empty()) {
    state.SkipWithError(box.error.c_str());
    return;
  }
  // No backend tool can be found: PATH names an empty directory.
  const std::string empty = box.scratch.Path() + "/empty-bin";
  mkdir(empty.c_str(), 0755);
  const std::vector<std::string> env = {"PATH=" + empty,
                                        "DBUS_SYSTEM_BUS_ADDRESS=" + box.bus->Address()};
  long rss = 0;
  std::string why;
  double daemon_s = 0, floor_s = 0;
  for (auto _ : state) {
    auto floor = FloorOnce(env, why);
    auto seconds = floor ? StartOnce(env, &rss, why) : std::nullopt;
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    floor_s += *floor;
    daemon_s += *seconds;
    state.SetIterationTime(*seconds);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["rss_mb"] = static_cast<double>(rss) / 1024.0;
  state.counters["minimal_gdbus_ms"] = n > 0 ? 1000 * floor_s / n : 0;
  state.counters["vs_minimal_gdbus"] = floor_s > 0 ? daemon_s / floor_s : 0;
  state.counters["vs_goal_100ms"] = n > 0 ? daemon_s / n / 0.1 : 0;
}
BENCHMARK(BM_StartupToOnline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// With a nix whose evaluations never answer (as without a network), start-up should cost
// what it costs without nix (goal: at most 100 ms); the evaluation is killed at its limit or
// at the stop, and no run of the tool outlives the daemon.
void BM_StartupWithHangingNix(benchmark::State& state) {
  auto& box = SharedSandbox();
  if (!box.error.empty()) {
    state.SkipWithError(box.error.c_str());
    return;
  }
  const std::string bin = box.scratch.Path() + "/hanging-nix-bin";
  const std::string empty = box.scratch.Path() + "/empty-bin";
  const std::string pids = box.scratch.Path() + "/nix-pids";
  mkdir(bin.c_str(), 0755);
  mkdir(empty.c_str(), 0755);
  std::ofstream(bin + "/nix")
      << "#!/bin/sh\n"
      << "case \"$*\" in *--version*) echo 'nix (Nix) 2.18.1'; exit 0;; esac\n"
      << "echo $$ >> '" << pids << "'\n"
      << "exec sleep 60\n";
  chmod((bin + "/nix").c_str(), 0755);
  const std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=" + box.bus->Address();
  const std::vector<std::string> with_nix = {"PATH=" + bin + ":/usr/bin:/bin", bus};
  const std::vector<std::string> without = {"PATH=" + empty, bus};
  double nix_s = 0, floor_s = 0;
  std::string why;
  for (auto _ : state) {
    auto floor = StartOnce(without, nullptr, why);
    auto seconds = floor ? StartOnce(with_nix, nullptr, why) : std::nullopt;
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) {
      if (Running(pid)) {
        kill(pid, SIGKILL);
        why = "a nix run outlived the daemon";
      }
    }
    std::ofstream(pids, std::ios::trunc);
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    floor_s += *floor;
    nix_s += *seconds;
    state.SetIterationTime(*seconds);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["without_nix_ms"] = n > 0 ? 1000 * floor_s / n : 0;
  state.counters["ratio"] = floor_s > 0 ? nix_s / floor_s : 0;
}
BENCHMARK(BM_StartupWithHangingNix)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace vendaro::tests

BENCHMARK_MAIN();
