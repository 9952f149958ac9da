// A bounded wait for a child the test forked itself: a child that hangs is killed when the
// bound passes, so the test fails instead of stalling the suite.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace vendaro::testkit {

// The wait status of child once it has ended, or none when it was still running after bound
// (it is then killed and reaped).
inline std::optional<int> WaitChild(pid_t child, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + bound;
    int ready = 0;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    if (ready == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return std::nullopt;
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return std::nullopt;
  return status;
}

}  // namespace vendaro::testkit
