// vendaro-system as a process of its own for the benchmarks that go through the daemon: the
// private fixed paths and bus it runs on (made once per process: the mount namespace can be
// entered only once), spawning it with its standard error on a pipe, waiting for its log
// records, and reading its memory from /proc.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/test_bus.hpp"
#include "tests/startup/sandbox.hpp"

namespace vendaro::tests {

struct DaemonProcess {
  pid_t pid = -1;
  int err = -1;
  std::string buffer;

  DaemonProcess() = default;
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess() { Stop(); }

  // Reads records until one holds fragment; false after the bound or at end of output.
  bool WaitFor(const std::string& fragment, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (buffer.find(fragment) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{err, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(err, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends SIGTERM and reaps the process; its exit status, or -1.
  int Stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    if (err >= 0) close(err);
    err = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
  long StatusKiB(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }
  // Minor page faults of the process so far (/proc/PID/stat), -1 when unreadable.
  long MinorFaults() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i < 10 && rest >> field;) ++i;  // state .. flags: fields 3 to 9
    long minflt = -1;
    rest >> minflt;
    return minflt;
  }
};

inline bool SpawnDaemon(DaemonProcess& d, const char* program,
                        const std::vector<std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  const int rc = posix_spawn(&d.pid, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  d.err = fds[0];
  if (rc != 0) d.pid = -1;
  return rc == 0;
}

// The sandbox of this process, made at its first use (the mount namespace can be entered
// only once).
inline DaemonSandbox& SharedSandbox() {
  static DaemonSandbox s;
  return s;
}

}  // namespace vendaro::tests
