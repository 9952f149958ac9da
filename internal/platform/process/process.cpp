#include "internal/platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "internal/platform/log.hpp"
#include "internal/platform/process/spawn.hpp"

extern char** environ;

namespace vendaro::platform::process {

using Clock = std::chrono::steady_clock;

namespace {

// How often exit is polled for when the kernel offers no process file descriptor.
constexpr auto kExitPollInterval = std::chrono::milliseconds(20);

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A pipe whose both ends close on exec; the child gets its end through dup2.
struct Pipe {
  int r = -1;
  int w = -1;
};

void CloseQuietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, const Command& cmd) {
  if (auto err = ctx.Err()) return Fail(*err);

  bool nul = HasNul(cmd.program) || HasNul(cmd.dir);
  for (const auto& a : cmd.args) nul = nul || HasNul(a);
  if (cmd.env) {
    for (const auto& e : *cmd.env) nul = nul || HasNul(e);
  }
  if (nul) {
    return Fail(Error::WithPayload(fmt::format("fork/exec {}: {}", cmd.program, ErrnoText(EINVAL)),
                                   StartFailure{StartFailure::Stage::kSpawn}));
  }

  std::unique_ptr<Process> p(new Process());
  p->program_ = cmd.program;
  p->wait_delay_ = cmd.wait_delay;
  p->stderr_limit_ = cmd.stderr_limit;
  p->stdout_limit_ = cmd.stdout_limit;
  p->own_group_ = cmd.own_group;
  p->ctx_ = ctx;

  Pipe out;
  Pipe err;
  auto close_pipes = [&] {
    CloseQuietly(out.r);
    CloseQuietly(out.w);
    CloseQuietly(err.r);
    CloseQuietly(err.w);
  };
  auto make_pipe = [](Pipe& pipe) -> bool {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Keep both ends off 0, 1 and 2 so that the child's dup2 onto them always happens.
    for (int& fd : fds) {
      if (fd < 3) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = high;
      }
    }
    pipe.r = fds[0];
    pipe.w = fds[1];
    return pipe.r >= 0 && pipe.w >= 0;
  };
  if (cmd.stdout_mode == Stdout::kPipe && !make_pipe(out)) {
    const int e = errno;
    close_pipes();
    return Fail(Error::WithPayload(fmt::format("pipe: {}", ErrnoText(e)),
                                   StartFailure{StartFailure::Stage::kPipe}));
  }
  if (cmd.stderr_mode == Stderr::kCapture && !make_pipe(err)) {
    const int e = errno;
    close_pipes();
    return Fail(Error::WithPayload(fmt::format("pipe: {}", ErrnoText(e)),
                                   StartFailure{StartFailure::Stage::kPipe}));
  }

  auto path = LookPath(cmd.program);
  if (!path) {
    close_pipes();
    return Fail(path.error());
  }

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    envp.reserve(cmd.env->size() + 1);
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  SpawnRequest req;
  req.path = path->c_str();
  req.argv = argv.data();
  req.envp = cmd.env ? envp.data() : environ;
  req.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  req.stdout_fd = out.w;
  req.stderr_fd = err.w >= 0 ? err.w : (cmd.stderr_mode == Stderr::kMerge ? out.w : -1);
  req.own_group = cmd.own_group;
  auto pid = Spawn(req);
  CloseQuietly(out.w);
  CloseQuietly(err.w);
  if (!pid) {
    close_pipes();
    return Fail(pid.error());
  }

  p->pid_ = *pid;
  p->out_fd_ = out.r;
  p->err_fd_ = err.r;
  p->pid_fd_ = PidfdOpen(*pid);
  p->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Process* self = p.get();
  p->on_stop_.emplace(ctx.StopToken(), std::function<void()>([self] { self->OnContextEnd(); }));
  return p;
}

Process::~Process() {
  on_stop_.reset();
  if (pid_ > 0) {
    std::lock_guard lock(kill_mu_);
    if (!reaped_) {
      kill(own_group_ ? -pid_ : pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
  CloseQuietly(out_fd_);
  CloseQuietly(err_fd_);
  CloseQuietly(pid_fd_);
  CloseQuietly(wake_fd_);
}

void Process::KillGroup() {
  std::lock_guard lock(kill_mu_);
  // Until the process is reaped its id (and so its group id) cannot be reused.
  if (!reaped_) {
    kill(own_group_ ? -pid_ : pid_, SIGKILL);
    killed_ = true;
  }
}

void Process::OnContextEnd() {
  KillGroup();
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
}

void Process::CloseFd(int& fd) { CloseQuietly(fd); }

void Process::StartDelay() {
  if (!io_deadline_) {
    io_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait_delay_);
  }
}

bool Process::ExitedNow() {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid_;
}

void Process::ReadFrom(int& fd, bool is_stderr) {
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    CloseFd(fd);
    return;
  }
  if (n == 0) {
    CloseFd(fd);
    return;
  }
  if (is_stderr) {
    const std::size_t room = stderr_limit_ > err_buf_.size() ? stderr_limit_ - err_buf_.size() : 0;
    err_buf_.append(buf, std::min(room, static_cast<std::size_t>(n)));
  } else if (!discard_out_) {
    if (out_buf_.size() - out_start_ + static_cast<std::size_t>(n) > stdout_limit_) {
      // Nobody wants the rest of an output this large: the command goes, and fails.
      out_overflow_ = true;
      discard_out_ = true;
      out_buf_.clear();
      out_start_ = 0;
      KillGroup();
      return;
    }
    out_buf_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Process::Pump() {
  if (!exited_ && pid_fd_ < 0 && ExitedNow()) {
    exited_ = true;
    StartDelay();
  }
  if (out_fd_ < 0 && err_fd_ < 0 && exited_) return false;

  if (io_deadline_ && Clock::now() >= *io_deadline_) {
    if (!exited_) {
      // The context ended wait_delay ago and the process still runs: kill it again and wait
      // for it; a SIGKILLed process cannot hold out.
      KillGroup();
      siginfo_t info{};
      while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      exited_ = true;
    } else if (out_fd_ >= 0 || err_fd_ >= 0) {
      // The command is over, but something it started still holds the output: whatever is
      // left of its process group goes too.
      KillGroup();
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) io_cut_ = true;
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    return false;
  }

  pollfd fds[4];
  int n = 0;
  int out_i = -1, err_i = -1, pid_i = -1, wake_i = -1;
  if (out_fd_ >= 0) fds[out_i = n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[err_i = n++] = {err_fd_, POLLIN, 0};
  if (!exited_ && pid_fd_ >= 0) fds[pid_i = n++] = {pid_fd_, POLLIN, 0};
  if (!ctx_seen_ && wake_fd_ >= 0) fds[wake_i = n++] = {wake_fd_, POLLIN, 0};

  int timeout = -1;
  if (io_deadline_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*io_deadline_ - Clock::now());
    timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
  }
  if (!exited_ && pid_fd_ < 0) {
    const int step = static_cast<int>(kExitPollInterval.count());
    timeout = timeout < 0 ? step : std::min(timeout, step);
  }

  const int rc = poll(fds, static_cast<nfds_t>(n), timeout);
  if (rc < 0) return true;  // EINTR: go round again
  if (rc == 0) return true;

  if (out_i >= 0 && fds[out_i].revents != 0) ReadFrom(out_fd_, false);
  if (err_i >= 0 && fds[err_i].revents != 0) ReadFrom(err_fd_, true);
  if (pid_i >= 0 && fds[pid_i].revents != 0) {
    exited_ = true;
    StartDelay();
  }
  if (wake_i >= 0 && fds[wake_i].revents != 0) {
    ctx_seen_ = true;
    StartDelay();
  }
  return true;
}

LineStatus Process::ReadLine(std::size_t limit, std::string& line) {
  if (lines_ended_) return LineStatus::kEnd;
  // Lines are taken from out_start_ on; what lies before it is dropped only before the next
  // read, so a chunk of many lines is not moved once per line.
  std::size_t scanned = out_start_;
  for (;;) {
    const auto nl = out_buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::size_t len = nl - out_start_;
      if (len > 0 && out_buf_[nl - 1] == '\r') --len;
      if (len > limit) break;
      line.assign(out_buf_, out_start_, len);
      out_start_ = nl + 1;
      return LineStatus::kLine;
    }
    out_buf_.erase(0, out_start_);
    out_start_ = 0;
    scanned = out_buf_.size();
    // Longer than any line of the limit could be, even with a "\r" still to be dropped.
    if (out_buf_.size() > limit + 1) break;
    if (out_overflow_) break;
    if (out_fd_ < 0) {
      lines_ended_ = true;
      std::size_t len = out_buf_.size();
      if (len > 0 && out_buf_[len - 1] == '\r') --len;
      if (len > limit) return LineStatus::kTooLong;
      if (out_buf_.empty()) return LineStatus::kEnd;
      line.assign(out_buf_, 0, len);
      out_buf_.clear();
      return LineStatus::kLine;
    }
    Pump();
  }
  lines_ended_ = true;
  discard_out_ = true;
  out_buf_.clear();
  out_start_ = 0;
  return LineStatus::kTooLong;
}

std::string Process::ReadAll() {
  out_buf_.erase(0, std::exchange(out_start_, 0));
  while (out_fd_ >= 0) Pump();
  lines_ended_ = true;
  return std::exchange(out_buf_, {});
}

Status Process::Wait() {
  discard_out_ = true;
  out_buf_.clear();
  out_start_ = 0;
  while (Pump()) {
  }
  // Stop reacting to the context before reaping, so no kill can reach a reused id.
  on_stop_.reset();
  int status = 0;
  {
    std::lock_guard lock(kill_mu_);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  CloseFd(pid_fd_);

  if (out_overflow_) return Fail(Errorf("stdout: more than {} bytes", stdout_limit_));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (killed_) {
      if (auto err = ctx_.Err()) return Fail(*err);
    }
    // The exit status decides: output that did not drain in time is only worth a warning,
    // and what was read before the cut stands.
    if (io_cut_)
      Logger::Default()->Warn(
          "command output not drained",
          {Attr("program", program_), Attr("wait", FormatDuration(wait_delay_))});
    return Ok();
  }
  ExitStatus es;
  if (WIFSIGNALED(status)) {
    es.signal = WTERMSIG(status);
    es.core_dumped = WCOREDUMP(status);
  } else {
    es.code = WEXITSTATUS(status);
  }
  es.stderr_text = err_buf_;
  std::string text = es.Text();
  return Fail(Error::WithPayload(std::move(text), std::move(es)));
}

}  // namespace vendaro::platform::process
