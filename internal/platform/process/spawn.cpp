#include "internal/platform/process/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/process/process.hpp"

namespace vendaro::platform::process {

namespace {

// What a child reports through the status pipe when it cannot exec.
struct ChildFailure {
  int stage;  // 1: chdir, 2: exec
  int err;
};

// A descriptor at 3 or above, close-on-exec, so that no dup2 onto 0, 1 or 2 is a no-op.
int HighCloexec(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return high;
}

void CloseFrom(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) close(static_cast<int>(fd));
}

// Runs in the child between clone and exec. The child shares the parent's memory (the parent
// is suspended until the exec), so it only makes system calls and writes to its own stack.
// Not instrumented: the sanitizers' bookkeeping of this stack would outlive the stack.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void Child(
    const SpawnRequest& req, int devnull, int status_w) {
  ChildFailure failure{2, 0};
  if (req.own_group) setpgid(0, 0);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  if (dup2(devnull, 0) < 0 || dup2(req.stdout_fd >= 0 ? req.stdout_fd : devnull, 1) < 0 ||
      dup2(req.stderr_fd >= 0 ? req.stderr_fd : devnull, 2) < 0) {
    failure.err = errno;
  } else {
    CloseFrom(3, static_cast<unsigned>(status_w) - 1);
    CloseFrom(static_cast<unsigned>(status_w) + 1, ~0U);
    if (req.dir != nullptr && chdir(req.dir) != 0) {
      failure = {1, errno};
    } else {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(req.path, req.argv, req.envp);
      failure.err = errno;
    }
  }
  [[maybe_unused]] ssize_t n = write(status_w, &failure, sizeof failure);
  _exit(127);
}

struct ChildArgs {
  const SpawnRequest* req;
  int devnull;
  int status_w;
};

__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* arg) {
  const auto* a = static_cast<const ChildArgs*>(arg);
  Child(*a->req, a->devnull, a->status_w);
}

// The child's stack; the child runs only until its exec.
constexpr std::size_t kChildStack = 256 * 1024;

}  // namespace

Result<pid_t> Spawn(const SpawnRequest& req) {
  const int devnull = HighCloexec(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull < 0) {
    return Fail(Error::WithPayload(fmt::format("open /dev/null: {}", ErrnoText(errno)),
                                   StartFailure{StartFailure::Stage::kSpawn}));
  }
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    const int e = errno;
    close(devnull);
    return Fail(Error::WithPayload(fmt::format("pipe: {}", ErrnoText(e)),
                                   StartFailure{StartFailure::Stage::kPipe}));
  }
  status[0] = HighCloexec(status[0]);
  status[1] = HighCloexec(status[1]);

  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int e = errno;
    close(status[0]);
    close(status[1]);
    close(devnull);
    return Fail(Error::WithPayload(fmt::format("fork/exec {}: {}", req.path, ErrnoText(e)),
                                   StartFailure{StartFailure::Stage::kSpawn}));
  }
  // A vfork-like clone: no copy of the daemon's page tables, no copy-on-write faults after
  // it. With every signal blocked no handler of the daemon can run in the child before its
  // dispositions are back at their defaults.
  ChildArgs args{&req, devnull, status[1]};
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kChildStack);
  close(status[1]);
  close(devnull);

  if (pid < 0) {
    close(status[0]);
    return Fail(Error::WithPayload(fmt::format("fork/exec {}: {}", req.path, ErrnoText(fork_err)),
                                   StartFailure{StartFailure::Stage::kSpawn}));
  }
  // The child's own setpgid has run once exec closed the status pipe; this one closes the
  // window for anyone who signals the group before that.
  if (req.own_group) setpgid(pid, pid);

  ChildFailure failure{};
  ssize_t got = 0;
  do {
    got = read(status[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(status[0]);
  if (got <= 0) return pid;

  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  const std::string text = failure.stage == 1
                               ? fmt::format("chdir {}: {}", req.dir, ErrnoText(failure.err))
                               : fmt::format("fork/exec {}: {}", req.path, ErrnoText(failure.err));
  return Fail(Error::WithPayload(text, StartFailure{StartFailure::Stage::kSpawn}));
}

}  // namespace vendaro::platform::process
