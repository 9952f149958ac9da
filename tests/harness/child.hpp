// A program started for a test: argv only, its own process group, optionally as another user,
// its output kept in a log file; stopped (and its group killed) when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/test_waits.hpp"

namespace vendaro::tests {

using platform::Result;
using platform::Status;

// The unprivileged user the tests call as.
inline constexpr uid_t kNobody = 65534;

struct ChildOptions {
  std::vector<std::string> argv{};                         // argv[0] is a path or a PATH name
  std::vector<std::pair<std::string, std::string>> env{};  // set on top of our environment
  std::optional<uid_t> uid{};                              // run as this user (and group)
  std::string log_path{};                                  // standard error (and unpiped output)
  bool pipe_stdin = false;
  bool pipe_stdout = false;
};

class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(ChildOptions options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  const std::string& LogPath() const { return log_path_; }

  // Closes our end of its standard input.
  void CloseStdin();
  // The exit status (as waitpid gives it) once it ended within bound. Every bound given to the
  // harness is scaled by platform::test_waits::Bound.
  std::optional<int> Wait(std::chrono::milliseconds bound);
  bool Running();
  // SIGTERM to the group, then SIGKILL when it has not ended within bound.
  void Stop(std::chrono::milliseconds bound = platform::test_waits::kBound);

 private:
  Child() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
  std::string log_path_;
};

// Reads one line (without its newline) from fd, waiting at most bound for it; buffer keeps
// what was read beyond the line.
Result<std::string> ReadLine(int fd, std::string& buffer, std::chrono::milliseconds bound);

// The text of a log file, for failure messages.
std::string ReadFileText(const std::string& path);

// A fresh directory below /tmp that others may enter; removed with everything in it by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vendaro::tests
