/*
 * Starts test programs with fork and execve, after preparing the environment, pipes and log
 * descriptor in the parent, and follows them through a pidfd and waitpid. Each child leads its own
 * process group, and Stop signals that group as a whole, so that whatever the program started ends
 * with it. ReadLine takes newline-ended lines from a pipe under a deadline, and keeps any extra
 * text in the caller's buffer between calls. TempDir gives a test a scratch directory that it
 * removes afterwards.
 */
#include "tests/harness/child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness/wait.hpp"

// The parent's environment, copied into the child's envp with options.env overriding entries of
// the same name.
extern char** environ;

namespace vendaro::tests {
namespace {

using Clock = std::chrono::steady_clock;

// Looks up a bare name in PATH ("/usr/bin:/bin" when PATH is unset) and returns the first
// executable match; a name with a slash, or one found nowhere, is returned unchanged.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Milliseconds left for poll, clamped at zero so that a passed deadline polls without blocking.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(ChildOptions options) {
  if (options.argv.empty()) return platform::Fail("no program");
  // Everything the child needs is prepared before fork: a threaded parent may not allocate
  // in the child.
  std::string program = FindProgram(options.argv[0]);
  std::vector<std::string> env_text;
  // Example: with env {{"A","1"}}, an inherited "A=0" is dropped and "A=1" is appended later,
  // while "AB=2" stays because the match includes the '='.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : options.env) {
      if (entry.starts_with(k + "=")) replaced = true;
    }
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  // These pointers point into options.argv and env_text, which stay alive until execve.
  std::vector<char*> argv, envp;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int log_fd = -1;
  if (!options.log_path.empty()) {
    // O_CLOEXEC keeps this descriptor out of the programs that other children exec; the copies
    // that dup2 makes in the child are not close-on-exec.
    log_fd = open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return platform::Fail(platform::SysError("open", options.log_path, errno));
  }
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) {
    return platform::Fail(platform::SysError("pipe", "", errno));
  }
  if (options.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) {
    return platform::Fail(platform::SysError("pipe", "", errno));
  }
  sigset_t all, old;
  sigfillset(&all);
  // Blocking every signal around fork means no parent handler can run in the child before it
  // resets them; the parent restores its old mask afterwards.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // Dispositions and the mask go back to defaults so that the program does not inherit the
    // blocked mask.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Creates a new group whose id equals the child's pid, which lets Stop signal -pid_.
    setpgid(0, 0);
    if (in_pipe[0] >= 0) dup2(in_pipe[0], 0);
    if (out_pipe[1] >= 0) {
      // Output goes to the pipe when piped, else to the log; standard error goes to the log
      // whenever there is one.
      dup2(out_pipe[1], 1);
    } else if (log_fd >= 0) {
      dup2(log_fd, 1);
    }
    if (log_fd >= 0) dup2(log_fd, 2);
    if (options.uid) {
      // The group id is taken to equal the uid, e.g. 65534 for kNobody. Supplementary groups are
      // cleared and the group is set before the user, because after setresuid the process could no
      // longer change them.
      gid_t gid = static_cast<gid_t>(*options.uid);
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(*options.uid, *options.uid, *options.uid) != 0) {
        // Exit codes 126 and 127 tell a failed change of user apart from a failed exec.
        _exit(126);
      }
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // errno is saved before the calls below can overwrite it.
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The parent closes the child's pipe ends, so a reader sees end of output once the child exits
  // and the child sees end of input after CloseStdin.
  if (log_fd >= 0) close(log_fd);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (pid < 0) return platform::Fail(platform::SysError("fork", program, fork_errno));
  auto child = std::unique_ptr<Child>(new Child());
  child->pid_ = pid;
  // If pidfd_open fails, pidfd_ is -1 and Wait falls back to a single waitpid with WNOHANG.
  child->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  child->stdin_fd_ = in_pipe[1];
  child->stdout_fd_ = out_pipe[0];
  child->log_path_ = options.log_path;
  return child;
}

Child::~Child() {
  Stop();
  CloseStdin();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (pidfd_ >= 0) close(pidfd_);
}

void Child::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> Child::Wait(std::chrono::milliseconds bound) {
  // The status is cached, because waitpid reports an exited child only once.
  if (status_) return status_;
  struct pollfd p = {pidfd_, POLLIN, 0};
  const auto scaled = Bound(bound);
  // The pidfd becomes readable when the child exits; if the scaled bound passes first, no status
  // is returned.
  if (pidfd_ >= 0 && poll(&p, 1, static_cast<int>(scaled.count())) <= 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG) == pid_) status_ = status;
  return status_;
}

bool Child::Running() { return !Wait(std::chrono::milliseconds(0)); }

void Child::Stop(std::chrono::milliseconds bound) {
  // There is nothing to stop if the child never started or has already been reaped.
  if (pid_ <= 0 || status_) return;
  kill(-pid_, SIGTERM);
  if (!Wait(bound)) {
    kill(-pid_, SIGKILL);
    Wait(kBound);
  }
  kill(-pid_, SIGKILL);  // anything the program left in its group
}

Result<std::string> ReadLine(int fd, std::string& buffer, std::chrono::milliseconds bound) {
  // The deadline covers the whole line across every read it takes.
  auto deadline = Clock::now() + Bound(bound);
  for (;;) {
    // A line already buffered by an earlier call is returned without reading.
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, RemainingMs(deadline));
    if (n == 0) return platform::Fail("timed out waiting for a line");
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::SysError("poll", "", errno));
    }
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means the writer closed its end before a newline arrived; any partial text stays
    // in buffer.
    if (got <= 0) return platform::Fail("end of output");
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vendaro-test-XXXXXX";
  const char* made = mkdtemp(tmpl);
  // If mkdtemp fails, the path falls back to /tmp itself, which the destructor then leaves alone.
  path_ = made != nullptr ? made : "/tmp";
  // Mode 0755 lets children running as another user enter the directory and read from it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

}  // namespace vendaro::tests
