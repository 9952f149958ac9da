// Running external programs: argv only (never a shell), each command in a process group of
// its own that receives SIGKILL when the command's context ends, output read through pipes
// with a bounded drain after the command has ended or was killed.
//
// A child starts with an empty signal mask, every signal at its default disposition (the
// daemon's ignored SIGPIPE does not leak into tools), standard input on /dev/null and no file
// descriptor beyond 0, 1 and 2.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::platform::process {

// Where standard output goes.
enum class Stdout {
  kDiscard,  // /dev/null
  kPipe,     // a pipe the caller reads (ReadLine, ReadAll)
};

// Where standard error goes.
enum class Stderr {
  kDiscard,  // /dev/null
  kCapture,  // kept apart, up to Command::stderr_limit bytes (error texts of failed commands)
  kMerge,    // into the same pipe as standard output, as one stream
};

// Bytes of piped standard output a command may leave unread at once, unless it sets its own.
inline constexpr std::size_t kOutputLimit = std::size_t{256} << 20;

struct Command {
  // A path, or a bare name looked up on the daemon's PATH (LookPath) when the command starts,
  // whatever env says.
  std::string program;
  // The arguments after the program name, each passed as one argv element.
  std::vector<std::string> args;
  // The whole environment as "KEY=value" texts; unset inherits the daemon's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps the daemon's.
  std::string dir;
  Stdout stdout_mode = Stdout::kDiscard;
  Stderr stderr_mode = Stderr::kDiscard;
  // How long output may still be read after the process exited (others may hold the pipe
  // open), and how long the wait lasts after the context ended, before the pipes are closed.
  Duration wait_delay = std::chrono::seconds(5);
  // Bytes of captured standard error that are kept; the rest is read and dropped.
  std::size_t stderr_limit = 64 * 1024;
  // Bytes of piped standard output held unread at once (all of it for ReadAll). Beyond that
  // the process group is killed and Wait fails: "stdout: more than <n> bytes".
  std::size_t stdout_limit = kOutputLimit;
  // False: the program stays in the daemon's process group (a program started for the
  // session, such as a front end), and only the process itself is killed.
  bool own_group = true;
};

// Payload of the error of a command that did not exit cleanly.
struct ExitStatus {
  int code = -1;  // exit code, or -1 when a signal ended the process
  int signal = 0;
  bool core_dumped = false;
  std::string stderr_text;  // standard error captured with Stderr::kCapture

  // "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string Text() const;
};

// Payload of a failure to make a pipe or to spawn the program (a program that is not found
// gives an error with ErrNotFound instead).
struct StartFailure {
  enum class Stage { kPipe, kSpawn };
  Stage stage;
};

// "executable file not found in $PATH"; reachable in the error of LookPath and Start.
const Error& ErrNotFound();

// The absolute path under which a program of that name would run. A name holding "/" is
// checked as it stands; otherwise each absolute directory of PATH is tried in order (empty and
// relative entries are skipped, so nothing is taken from the working directory).
// Failure: exec: "<name>": executable file not found in $PATH.
Result<std::string> LookPath(std::string_view name);

// The daemon's environment as "KEY=value" texts (to extend for Command::env).
std::vector<std::string> Environ();

enum class LineStatus {
  kLine,     // a line was read
  kEnd,      // the output has ended (or line reading has ended after an over-long line)
  kTooLong,  // a line exceeded the limit; line reading ends, Wait drains the rest
};

// One started command. Used by one thread; only the context's cancellation comes from others.
class Process {
 public:
  // Starts cmd bound to ctx. A context that has already ended starts nothing and gives its
  // error. Other failures: making a pipe ("pipe: ...", StartFailure kPipe), finding the
  // program (ErrNotFound), spawning it ("fork/exec <path>: ...", StartFailure kSpawn).
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd);

  // A process that was not waited for is killed (its whole group) and reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of the piped output: a line ends at "\n", and a "\r" before it is dropped;
  // a last line without "\n" counts. A line of more than limit bytes gives kTooLong, and line
  // reading ends there: later calls give kEnd, and Wait reads and discards the rest.
  LineStatus ReadLine(std::size_t limit, std::string& line);

  // Everything the piped output still holds, until it ends.
  std::string ReadAll();

  // Waits for the process: drains (and discards) output nobody has read, reaps the process,
  // and gives nothing for a clean exit, or an error with ExitStatus ("exit status 1",
  // "signal: killed"). When the context ended and the process still exited cleanly, the
  // context's error. After a clean exit the exit status decides: when others kept the output
  // open beyond the wait delay, the rest of the process group is killed, a warning is logged
  // ("command output not drained") and the result is still a success with the output read
  // so far. Call it once.
  Status Wait();

  // Standard error captured so far (Stderr::kCapture).
  const std::string& CapturedStderr() const { return err_buf_; }

 private:
  Process() = default;
  void OnContextEnd();
  void KillGroup();
  // One round of waiting: reads whatever the pipes offer, notices exit and the end of the
  // context, and enforces the wait delay. False when there is nothing left to wait for.
  bool Pump();
  bool ExitedNow();
  void ReadFrom(int& fd, bool is_stderr);
  void StartDelay();
  void CloseFd(int& fd);

  std::string program_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;
  int wake_fd_ = -1;
  Duration wait_delay_{};
  std::size_t stderr_limit_ = 0;
  std::size_t stdout_limit_ = 0;
  bool out_overflow_ = false;  // standard output went beyond stdout_limit_
  bool own_group_ = true;

  std::string out_buf_;
  std::size_t out_start_ = 0;  // where the lines not yet handed out begin in out_buf_
  std::string err_buf_;
  bool lines_ended_ = false;
  bool discard_out_ = false;
  bool exited_ = false;
  bool ctx_seen_ = false;
  bool io_cut_ = false;
  std::optional<std::chrono::steady_clock::time_point> io_deadline_;

  Context ctx_ = Context::Background();
  std::mutex kill_mu_;
  bool reaped_ = false;  // guarded by kill_mu_
  std::atomic<bool> killed_{false};
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Runs to the end with the output modes of cmd; only success or failure counts.
Status Run(const Context& ctx, Command cmd);

// What a command printed and how it ended.
struct Collected {
  std::string out;  // standard output (with standard error when merged)
  std::string err;  // standard error when captured apart
  Status status;
};
// Runs to the end collecting standard output; standard error as cmd.stderr_mode says.
Collected Collect(const Context& ctx, Command cmd);

// Standard output; standard error kept apart in the ExitStatus of a failure.
Result<std::string> Output(const Context& ctx, Command cmd);
// Standard output and standard error together in one buffer.
Result<std::string> CombinedOutput(const Context& ctx, Command cmd);

// Runs cmd with standard error merged into standard output and hands each line to on_line as
// it comes (lines over limit bytes end the reading, the rest of the output is still drained),
// allowing 5 s for the output to drain after the end. Errors are wrapped as "<tool> stdout",
// "<tool> start" (the program could not be started) or "<tool> <shown>" (its failure).
Status StreamLines(const Context& ctx, Command cmd, std::string_view tool, std::string_view shown,
                   std::size_t limit, const std::function<void(const std::string&)>& on_line);

}  // namespace vendaro::platform::process
