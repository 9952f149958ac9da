/*
 * Runs real programs (sh, printf, grep, ls, sleep) through the process layer and checks error
 * texts, exit statuses, pipes, the state a child inherits and what the end of a context does. Sh
 * wraps a script as a single sh -c argument. Eventually polls a predicate every 5ms until a
 * bounded deadline, and NotRunning reads /proc to tell whether a pid still runs. Most tests start
 * a Process, read its stdout by lines or whole, then Wait and compare Wait's error text. Tests
 * that change the signal mask, PATH, the working directory or the default logger save the old
 * value and set it back.
 */
#include "internal/platform/process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/platform/log.hpp"
#include "internal/platform/strings.hpp"
#include "internal/platform/test_waits.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::platform::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The shell, not the process layer, parses the script's quoting, redirections and $$, because the
// whole script travels as one argument after -c.
Command Sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Waits until pred holds, at most limit.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = test_waits::kBound) {
  const auto end = std::chrono::steady_clock::now() + test_waits::Bound(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    // The short sleep keeps the poll from spinning at full speed while the condition is still
    // false.
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return pred();
}

// Gone, or a zombie nobody reaps: either way no longer running.
bool NotRunning(pid_t pid) {
  // A missing /proc/<pid>/stat means the process is gone and already reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name in parentheses may itself hold ')' or spaces, so the state letter is found
  // two bytes after the last ')'. For "123 (sh) Z 1" the last ')' is at index 7 and all[9] is 'Z'.
  const auto close = all.rfind(')');
  // A short or malformed stat file counts as still running.
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

using testkit::TempDir;

// Each row sets code, signal and core_dumped by hand: an exit code prints as "exit status N", a
// known signal as its lower-case name, " (core dumped)" is appended when core_dumped is set, and a
// signal without a name, such as 40, prints as "signal 40".
TEST(ExitStatusTest, Texts) {
  struct Case {
    int code, signal;
    bool core;
    std::string text;
  } cases[] = {
      {1, 0, false, "exit status 1"},
      {255, 0, false, "exit status 255"},
      {-1, SIGKILL, false, "signal: killed"},
      {-1, SIGTERM, false, "signal: terminated"},
      {-1, SIGSEGV, true, "signal: segmentation fault (core dumped)"},
      {-1, 40, false, "signal: signal 40"},
  };
  for (const auto& c : cases) {
    ExitStatus status;
    status.code = c.code;
    status.signal = c.signal;
    status.core_dumped = c.core;
    EXPECT_EQ(status.Text(), c.text);
  }
}

TEST(RunTest, ExitOutcomes) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
    int code;
    int signal;
  } cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 1", "exit status 1", 1, 0},
      {"exit 42", "exit status 42", 42, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // kill $$ makes the shell signal itself, so these rows expect code -1 together with the signal
    // number, not an exit code.
    Status st = process::Run(Context::Background(), Sh(c.script));
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), c.error);
    // As<ExitStatus> must find the status payload behind the error, not just the text.
    const auto* es = As<ExitStatus>(st.error());
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(es->code, c.code);
    EXPECT_EQ(es->signal, c.signal);
  }
}

TEST(RunTest, ArgumentsReachTheProgramVerbatim) {
  Command c;
  c.program = "printf";
  // Characters a shell would act on ($(...), ;, quotes, *, the empty string) must arrive
  // unchanged, since no shell sits in between. printf repeats its format once per argument, so the
  // empty argument prints "[]".
  c.args = {"[%s]\n", "a b", "$(echo x);y", "'q'", "*", ""};
  auto out = Output(Context::Background(), c);
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_EQ(*out, "[a b]\n[$(echo x);y]\n['q']\n[*]\n[]\n");
}

TEST(RunTest, StandardErrorKeptApartOrMerged) {
  const Command c = Sh("echo out; echo err >&2; exit 3");

  // With kCapture, stderr goes to its own buffer, and on failure the ExitStatus also carries it as
  // stderr_text.
  Collected apart = Collect(Context::Background(), [&] {
    Command k = c;
    k.stderr_mode = Stderr::kCapture;
    return k;
  }());
  EXPECT_EQ(apart.out, "out\n");
  EXPECT_EQ(apart.err, "err\n");
  ASSERT_FALSE(apart.status.has_value());
  EXPECT_EQ(apart.status.error().What(), "exit status 3");
  EXPECT_EQ(As<ExitStatus>(apart.status.error())->stderr_text, "err\n");

  // Output captures stderr but returns only stdout.
  auto only_out = Output(Context::Background(), Sh("echo out; echo err >&2"));
  ASSERT_TRUE(only_out.has_value());
  EXPECT_EQ(*only_out, "out\n");

  // CombinedOutput merges stderr into the stdout pipe; the order holds because sh writes the two
  // lines one after the other.
  auto merged = CombinedOutput(Context::Background(), Sh("echo out; echo err >&2"));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, "out\nerr\n");

  // The script writes 100000 bytes to stderr; with stderr_limit at 10 only the first ten are kept.
  Command limited = Sh("head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1");
  limited.stderr_mode = Stderr::kCapture;
  limited.stderr_limit = 10;
  Collected cut = Collect(Context::Background(), limited);
  EXPECT_EQ(cut.err, "eeeeeeeeee");
}

TEST(RunTest, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "echo \"$FOO|$HOME\"; pwd"};
  // A given env replaces the whole environment, so HOME is empty in the child and the output reads
  // "bar baz|".
  c.env = std::vector<std::string>{"FOO=bar baz"};
  // dir becomes the child's working directory, which pwd then prints.
  c.dir = dir.path();
  auto out = Output(Context::Background(), c);
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_EQ(*out, "bar baz|\n" + dir.path() + "\n");

  const auto env = Environ();
  EXPECT_FALSE(env.empty());
}

TEST(RunTest, ChildStartsInItsOwnGroupWithCleanSignalState) {
  // Block and ignore signals here; none of that may reach the child.
  sigset_t block, old_mask;
  // SIGUSR1 is blocked and SIGPIPE ignored in this thread before the start. The child must reset
  // both, so its /proc status has to show SigBlk and SigIgn with no bit set.
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);

  Command c;
  c.program = "grep";
  c.args = {"-E", "^(SigBlk|SigIgn|NSpgid|Pid):", "/proc/self/status"};
  auto out = Output(Context::Background(), c);

  // Restored before any ASSERT, so a failing check cannot leave the mask or the disposition
  // changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_THAT(*out, HasSubstr("SigBlk:\t0000000000000000"));
  EXPECT_THAT(*out, HasSubstr("SigIgn:\t0000000000000000"));
  // Group leader: its process group id is its own id.
  std::string pid, pgid;
  // NSpgid is the child's process group id; when it equals Pid, the child leads its own group.
  for (const auto& line : Split(*out, "\n")) {
    if (line.starts_with("Pid:")) pid = std::string(TrimSpace(line.substr(4)));
    if (line.starts_with("NSpgid:")) pgid = std::string(TrimSpace(line.substr(7)));
  }
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(pid, pgid);
}

// A program started for the session stays in the caller's process group; the end of its
// context kills the process itself, never the caller's group.
TEST(RunTest, WithoutAGroupOfItsOwnTheChildStaysInTheCallersGroup) {
  Command c;
  c.program = "grep";
  c.args = {"-E", "^NSpgid:", "/proc/self/status"};
  c.own_group = false;
  auto out = Output(Context::Background(), c);
  ASSERT_TRUE(out.has_value()) << out.error().What();
  // With own_group false, the child's group id must equal the test's own getpgrp().
  EXPECT_EQ(std::string(TrimSpace(out->substr(out->find(':') + 1))), std::to_string(getpgrp()));

  auto [ctx, cancel] = WithCancel(Context::Background());
  Command sleeper = Sh("exec sleep 100");
  sleeper.own_group = false;
  auto p = Process::Start(ctx, sleeper);
  ASSERT_TRUE(p.has_value()) << p.error().What();
  // The test process shares sleep's group, so this cancel has to kill sleep alone with SIGKILL;
  // killing the group would end the test itself.
  cancel();
  EXPECT_EQ((*p)->Wait().error().What(), "signal: killed");
}

TEST(RunTest, NoDescriptorsBeyondTheStandardOnesAreInherited) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without O_CLOEXEC
  // The pipe's descriptors stay open across exec unless the spawn closes them, so ls may list only
  // 0, 1, 2 and its own.
  auto out = Output(Context::Background(), Sh("ls /proc/self/fd"));
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(out.has_value());
  // 0, 1, 2 and the descriptor ls opened for the listing itself.
  EXPECT_EQ(Split(std::string(TrimSpace(*out)), "\n").size(), 4u) << *out;
}

TEST(StartTest, Failures) {
  TempDir dir;
  const std::string plain = dir.path() + "/plain";
  const std::string garbage = dir.path() + "/garbage";
  // plain has no execute bit. It fails in the lookup, with the "exec:" prefix and a stat error,
  // before anything is forked.
  std::ofstream(plain) << "data";
  // garbage is executable but cannot be run, so execve fails in the child and the error carries
  // the "fork/exec" prefix.
  std::ofstream(garbage) << "\x7f"
                            "ELF garbage";
  chmod(garbage.c_str(), 0755);

  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;
    std::string dir = "";
  } cases[] = {
      {"no-such-program-vendaro",
       {},
       "exec: \"no-such-program-vendaro\": executable file not found in $PATH"},
      {plain, {}, "exec: \"" + plain + "\": stat " + plain + ": permission denied"},
      {garbage, {}, "fork/exec " + garbage + ": exec format error"},
      {"true", {std::string("a\0b", 3)}, "fork/exec true: invalid argument"},
      {"true",
       {},
       "chdir " + dir.path() + "/none: no such file or directory",
       dir.path() + "/none"},
  };
  // An argument with an embedded NUL cannot be passed as a C string and fails as invalid argument.
  // A missing dir fails at chdir and is reported with the "chdir" prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Command cmd;
    cmd.program = c.program;
    cmd.args = c.args;
    cmd.dir = c.dir;
    auto p = Process::Start(Context::Background(), cmd);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().What(), c.error);
  }
  Command missing_cmd;
  missing_cmd.program = "no-such-program-vendaro";
  auto missing = Process::Start(Context::Background(), missing_cmd);
  // Is matches ErrNotFound through the error, so callers need not compare the text.
  EXPECT_TRUE(Is(missing.error(), ErrNotFound()));

  // Starting on a context that is already canceled must fail before the child runs; the file the
  // script would touch must not exist.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ended = Process::Start(ctx, Sh("touch " + dir.path() + "/ran"));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), ErrCanceled()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ran"));
}

TEST(LookPathTest, SearchesAbsolutePathEntriesOnly) {
  TempDir dir;
  const std::string tool = dir.path() + "/vendaro-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  chmod(tool.c_str(), 0755);
  std::filesystem::create_directory(dir.path() + "/sub");

  const std::string old_path = std::getenv("PATH");
  const auto old_cwd = std::filesystem::current_path();

  // The /nonexistent entry is skipped and the tool is found in the second entry; a directory with
  // a matching name does not count.
  setenv("PATH", ("/nonexistent:" + dir.path()).c_str(), 1);
  auto found = LookPath("vendaro-tool");
  EXPECT_EQ(found.value_or(""), tool);
  EXPECT_FALSE(LookPath("sub").has_value());  // a directory is no program

  std::filesystem::current_path(dir.path());
  // An empty entry and "." are relative, so they are skipped although the tool sits in the current
  // directory. A name that contains a slash is not searched and comes back as given.
  setenv("PATH", ":.", 1);
  auto relative = LookPath("vendaro-tool");
  EXPECT_FALSE(relative.has_value());
  EXPECT_EQ(LookPath("./vendaro-tool").value_or(""), "./vendaro-tool");

  // Working directory and PATH go back to their old values, which later tests rely on.
  std::filesystem::current_path(old_cwd);
  setenv("PATH", old_path.c_str(), 1);
}

// ReadLine(8, ...) allows 8 bytes per line. "\n" and "\r\n" end a line, a lone "\r" inside a line
// is kept, a last line without a newline is still returned, and empty output gives no lines.
TEST(LineReaderTest, SplitsLines) {
  struct Case {
    std::string printed;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n  \nlast", {"a", "", "  ", "last"}},
      {"mid\rdle\n", {"mid\rdle"}},
      {"", {}},
      {"12345678\n", {"12345678"}},    // exactly the limit
      {"12345678\r\n", {"12345678"}},  // the dropped "\r" does not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    Command cmd;
    cmd.program = "printf";
    // printf with "%s" prints the case's text byte for byte and adds no newline of its own.
    cmd.args = {"%s", c.printed};
    cmd.stdout_mode = Stdout::kPipe;
    auto p = Process::Start(Context::Background(), cmd);
    ASSERT_TRUE(p.has_value());
    std::vector<std::string> got;
    std::string line;
    while ((*p)->ReadLine(8, line) == LineStatus::kLine) got.push_back(line);
    EXPECT_EQ(got, c.lines);
    EXPECT_TRUE((*p)->Wait().has_value());
  }
}

TEST(LineReaderTest, OverlongLineEndsReadingAndTheRestIsDrained) {
  // A long line, then far more output than a pipe holds: the command must still finish.
  Command cmd =
      Sh("echo ok; head -c 70000 /dev/zero | tr '\\0' x; echo; "
         "head -c 2000000 /dev/zero | tr '\\0' '\\n'; echo tail >&2");
  cmd.stdout_mode = Stdout::kPipe;
  cmd.stderr_mode = Stderr::kMerge;
  auto p = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(p.has_value());
  std::string line;
  ASSERT_EQ((*p)->ReadLine(64 * 1024, line), LineStatus::kLine);
  EXPECT_EQ(line, "ok");
  // The 70000 x's exceed 65536 bytes, so the second read reports kTooLong. The third reports kEnd,
  // yet the command still exits cleanly: the 2 MB that follow are drained and do not leave the
  // writer blocked on a full pipe.
  EXPECT_EQ((*p)->ReadLine(64 * 1024, line), LineStatus::kTooLong);
  EXPECT_EQ((*p)->ReadLine(64 * 1024, line), LineStatus::kEnd);
  EXPECT_TRUE((*p)->Wait().has_value());
}

// Output beyond the command's limit kills it and fails, whether it is read whole or by
// lines; at the limit it is whole. The context only bounds the test should the limit fail.
TEST(OutputLimitTest, OutputBeyondTheLimitKillsTheCommandAndFails) {
  // 1 << 20 is 1048576. "head -c 1048576" is exactly the limit and succeeds; one byte more fails.
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    std::string script;
    bool by_lines;
    bool ok;
  } cases[] = {
      {"yes", false, false},
      {"head -c 1048576 /dev/zero", false, true},
      {"head -c 1048577 /dev/zero", false, false},
      {"yes | tr -d '\\n'", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto [ctx, stop] = WithTimeout(Context::Background(), test_waits::Bound(test_waits::kBound));
    Command cmd = Sh(c.script);
    cmd.stdout_mode = Stdout::kPipe;
    cmd.stdout_limit = kLimit;
    auto p = Process::Start(ctx, cmd);
    ASSERT_TRUE(p.has_value());
    std::string out, line;
    if (c.by_lines) {
      // "yes | tr -d '\n'" prints y's without any line end, so the output limit is crossed inside
      // the first line. The read limit is twice the output limit, so the output limit is reached
      // first.
      EXPECT_EQ((*p)->ReadLine(2 * kLimit, line), LineStatus::kTooLong);
    } else {
      out = (*p)->ReadAll();
    }
    auto st = (*p)->Wait();
    if (c.ok) {
      EXPECT_TRUE(st.has_value());
      EXPECT_EQ(out.size(), kLimit);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "stdout: more than 1048576 bytes");
    // Not the tool's own failure: callers that read one as "no results" must not.
    EXPECT_EQ(As<ExitStatus>(st.error()), nullptr);
  }
}

TEST(ContextTest, EndOfContextKillsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The shell prints the pid of its background sleep and then waits. That grandchild is in the
  // shell's group, so killing the group must end it too.
  Command cmd = Sh("sleep 100 & echo $!; wait");
  cmd.stdout_mode = Stdout::kPipe;
  auto p = Process::Start(ctx, cmd);
  ASSERT_TRUE(p.has_value());
  std::string line;
  ASSERT_EQ((*p)->ReadLine(100, line), LineStatus::kLine);
  const pid_t grandchild = std::stoi(line);

  // Cancelling from another thread lets the cancel arrive while Wait is blocked.
  std::thread canceller([cancel = cancel] { cancel(); });
  Status st = (*p)->Wait();
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "signal: killed");
  // The grandchild is not this test's child and may stay an unreaped zombie; NotRunning counts
  // that as ended.
  EXPECT_TRUE(Eventually([&] { return NotRunning(grandchild); }));
}

TEST(ContextTest, TimeoutEndsAReadBlockedOnSilentOutput) {
  // Room for the first line to come on a loaded machine; the sleep outlasts it by far.
  auto [ctx, cancel] = WithTimeout(Context::Background(), test_waits::Bound(5s));
  Command cmd = Sh("echo first; exec sleep 100");
  cmd.stdout_mode = Stdout::kPipe;
  auto p = Process::Start(ctx, cmd);
  ASSERT_TRUE(p.has_value());
  std::string line;
  EXPECT_EQ((*p)->ReadLine(100, line), LineStatus::kLine);
  // The second read ends with kEnd once the timeout kills the group, not after sleep's 100
  // seconds.
  EXPECT_EQ((*p)->ReadLine(100, line), LineStatus::kEnd);
  EXPECT_EQ((*p)->Wait().error().What(), "signal: killed");
  // The timeout has already fired; cancel only releases the context.
  cancel();
}

TEST(ContextTest, WaitDelayBoundsOutputHeldByOtherProcesses) {
  // A process of the command's group, or one that left it, keeps the pipe open after the
  // command ended. After a clean exit the exit status decides and the output read so far
  // stands; the group's leftovers are killed.
  struct Case {
    const char* name;
    const char* script;
    bool in_group;
    bool cancel;
    std::string error;  // empty: success
  } cases[] = {
      {"own group", "sleep 30 & echo $!; echo more", true, false, ""},
      {"escaped", "setsid sleep 30 & echo $!; echo more", false, false, ""},
      {"escaped, cancelled", "setsid sleep 30 & echo $!; wait", false, true, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger log;
    const auto old = Logger::Default();
    Logger::SetDefault(log.logger());
    auto [ctx, cancel] = WithCancel(Context::Background());
    Command cmd = Sh(c.script);
    cmd.stdout_mode = Stdout::kPipe;
    // After the command exits, Wait waits at most 200ms for the pipe to close.
    cmd.wait_delay = 200ms;
    auto p = Process::Start(ctx, cmd);
    ASSERT_TRUE(p.has_value());
    std::string line;
    ASSERT_EQ((*p)->ReadLine(100, line), LineStatus::kLine);
    // other is the background sleep, which inherited stdout and so keeps the pipe open.
    const pid_t other = std::stoi(line);
    if (c.cancel) cancel();
    std::string rest;
    // ReadAll still returns "more" although sleep holds the write end of the pipe.
    if (!c.cancel) rest = (*p)->ReadAll();
    const auto start = std::chrono::steady_clock::now();
    Status st = (*p)->Wait();
    const auto took = std::chrono::steady_clock::now() - start;
    // setsid moves the escaped sleep into a new session, outside the command's group, so only the
    // in-group case checks that it was killed.
    const bool group_killed = c.in_group && Eventually([&] { return NotRunning(other); });
    // Kills whichever sleep still runs, above all the escaped ones, so none outlives the test.
    kill(other, SIGKILL);
    Logger::SetDefault(old);
    EXPECT_LT(took, test_waits::Bound(test_waits::kBound));  // ended, not hung
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().What();
      EXPECT_EQ(rest, "more\n");
      // A clean exit that leaves output undrained is logged as a warning that names the program.
      EXPECT_NE(log.Find({"level=WARN", "command output not drained", "program=sh"}), "");
      if (c.in_group) {
        EXPECT_TRUE(group_killed);
      }
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

// Eight threads start 20 commands each at the same time. If a child inherited another command's
// pipe end, that pipe would stay open after its own command ended; wait_delay bounds that wait.
// All 8 × 20 = 160 runs must print their own number.
TEST(ProcessTest, ConcurrentStartsKeepTheirOwnPipes) {
  // Each command must see only its own pipe: another command's end would keep it open.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 20; ++i) {
        Command c;
        c.program = "printf";
        c.args = {"%s", std::to_string(t * 100 + i)};
        c.wait_delay = 100ms;
        auto out = CombinedOutput(Context::Background(), c);
        if (out && *out == std::to_string(t * 100 + i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 160);
}

// Destroying the Process while sleep 100 runs must both kill it and reap it.
TEST(ProcessTest, DroppedProcessIsKilledAndReaped) {
  Command cmd = Sh("exec sleep 100");
  pid_t pid;
  {
    auto p = Process::Start(Context::Background(), cmd);
    ASSERT_TRUE(p.has_value());
    pid = (*p)->Pid();
  }
  // errno is cleared first so the check sees waitpid's own error: ECHILD means no child is left to
  // reap.
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(NotRunning(pid));
}

}  // namespace
}  // namespace vendaro::platform::process
