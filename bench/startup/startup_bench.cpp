// Start-up of vendaro-system without any backend tool on PATH: the time from spawning the
// process to its "vendaro-system online" record (goal: at most 100 ms), and its resident
// memory once idle (goal: at most 20 MB, reported as rss_mb). Runs as root with the fixed
// paths private and empty, on a private system bus.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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

void BM_StartupToOnline(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  if (auto st = EnterMountNamespace(); !st) {
    state.SkipWithError(st.error().What().c_str());
    return;
  }
  TempDir scratch;
  auto paths = FixedPaths::Mount(scratch.Path());
  auto bus = TestBus::Start();
  if (!paths || !bus) {
    state.SkipWithError("cannot prepare the fixed paths or the bus");
    return;
  }
  // No backend tool can be found: PATH names an empty directory.
  const std::vector<std::string> env = {"PATH=" + scratch.Path(),
                                        "DBUS_SYSTEM_BUS_ADDRESS=" + (*bus)->Address()};
  long rss = 0;
  for (auto _ : state) {
    Daemon d;
    const auto start = Clock::now();
    if (!Spawn(d, env) || !d.WaitFor("msg=\"vendaro-system online\"")) {
      state.SkipWithError(("no online record: " + d.buffer).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (d.WaitFor("msg=\"poller starting\"")) rss = std::max(rss, RssKiB(d.pid));
    kill(d.pid, SIGTERM);
    int status = 0;
    waitpid(d.pid, &status, 0);
    close(d.err);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("unclean exit: " + d.buffer).c_str());
      break;
    }
    (void)(*bus)->WaitForNameGone("io.velmora.Vendaro.System");
  }
  state.counters["rss_mb"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_StartupToOnline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace vendaro::tests

BENCHMARK_MAIN();
