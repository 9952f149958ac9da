/*
 * Turns the status of a command that did not exit cleanly into its error text. A signal wins over
 * the exit code: it gives "signal: " and a description, plus " (core dumped)" when a core was
 * written; otherwise the code gives "exit status N".
 */
#include <csignal>

#include "internal/platform/process/process.hpp"

namespace vendaro::platform::process {

namespace {

// Signal descriptions in the wording of the exit texts that callers and logs expect.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    // A signal without a name here, such as 34, reads "signal 34", so Text gives "signal: signal
    // 34".
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace

std::string ExitStatus::Text() const {
  // Zero means no signal ended the process, so only then does the exit code count.
  if (signal != 0) {
    std::string text = "signal: " + SignalName(signal);
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return fmt::format("exit status {}", code);
}

}  // namespace vendaro::platform::process
