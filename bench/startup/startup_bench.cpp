// Start-up of vendaro-system without any backend tool on PATH: the time from spawning the
// process to its "vendaro-system online" record (goal: at most 100 ms), and its resident
// memory once idle (goal: at most 20 MB, reported as rss_mb); and start-up with a nix that
// never answers, against the first in the same run. Runs as root with the fixed paths
// private and empty, on a private system bus.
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

#include "tests/harness/test_bus.hpp"
#include "tests/startup/sandbox.hpp"

extern char** environ;

namespace vendaro::tests {
namespace {

using Clock = std::chrono::steady_clock;

// The daemon with its standard error on a pipe.
struct Daemon {
  pid_t pid = -1;
  int err = -1;
  std::string buffer;

  // Reads records until one holds fragment; false after 10 s or at end of output.
  bool WaitFor(const std::string& fragment) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (buffer.find(fragment) != std::string::npos) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{err, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(err, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
};

bool Spawn(Daemon& d, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(VENDARO_SYSTEM_DAEMON), nullptr};
  const int rc = posix_spawn(&d.pid, VENDARO_SYSTEM_DAEMON, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  d.err = fds[0];
  return rc == 0;
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Whether the process exists and is not a zombie (one whose parent ended waits for init).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// The private fixed paths and bus, made once per process (the mount namespace can be entered
// only once).
struct Sandbox : DaemonSandbox {
  static Sandbox& Get() {
    static Sandbox s;
    return s;
  }
};

// One start-up to the online record and a clean stop; the seconds to online, or none with
// why set.
std::optional<double> StartOnce(const std::vector<std::string>& env, long* rss, std::string& why) {
  Daemon d;
  const auto start = Clock::now();
  if (!Spawn(d, env) || !d.WaitFor("msg=\"vendaro-system online\"")) {
    why = "no online record: " + d.buffer;
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rss != nullptr && d.WaitFor("msg=\"poller starting\"")) *rss = std::max(*rss, RssKiB(d.pid));
  kill(d.pid, SIGTERM);
  int status = 0;
  waitpid(d.pid, &status, 0);
  close(d.err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "unclean exit: " + d.buffer;
    return std::nullopt;
  }
  (void)Sandbox::Get().bus->WaitForNameGone("io.velmora.Vendaro.System");
  return seconds;
}

void BM_StartupToOnline(benchmark::State& state) {
  auto& box = Sandbox::Get();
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
  for (auto _ : state) {
    auto seconds = StartOnce(env, &rss, why);
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*seconds);
  }
  state.counters["rss_mb"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_StartupToOnline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// With a nix whose evaluations never answer (as without a network), start-up should cost
// what it costs without nix (goal: at most 100 ms); the evaluation is killed at its limit or
// at the stop, and no run of the tool outlives the daemon.
void BM_StartupWithHangingNix(benchmark::State& state) {
  auto& box = Sandbox::Get();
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
