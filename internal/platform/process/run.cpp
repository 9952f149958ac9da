/*
 * Wrappers over Process::Start. Run only waits; Collect reads all of stdout, then waits and picks
 * up the captured stderr. Output and CombinedOutput build on Collect with stderr captured or
 * merged, and StreamLines passes each stdout line to a callback. A start failure comes back as the
 * call's error.
 */
#include <fmt/format.h>

#include "internal/platform/process/process.hpp"

namespace vendaro::platform::process {

Status Run(const Context& ctx, Command cmd) {
  auto p = Process::Start(ctx, cmd);
  if (!p) return Fail(p.error());
  return (*p)->Wait();
}

Collected Collect(const Context& ctx, Command cmd) {
  cmd.stdout_mode = Stdout::kPipe;
  Collected c;
  auto p = Process::Start(ctx, cmd);
  if (!p) {
    c.status = Fail(p.error());
    return c;
  }
  // ReadAll runs before Wait, so the pipe is drained while the child is still writing.
  c.out = (*p)->ReadAll();
  c.status = (*p)->Wait();
  c.err = (*p)->CapturedStderr();
  return c;
}

Result<std::string> Output(const Context& ctx, Command cmd) {
  cmd.stderr_mode = Stderr::kCapture;
  Collected c = Collect(ctx, std::move(cmd));
  if (!c.status) return Fail(c.status.error());
  return std::move(c.out);
}

Result<std::string> CombinedOutput(const Context& ctx, Command cmd) {
  cmd.stderr_mode = Stderr::kMerge;
  Collected c = Collect(ctx, std::move(cmd));
  if (!c.status) return Fail(c.status.error());
  return std::move(c.out);
}

Status StreamLines(const Context& ctx, Command cmd, std::string_view tool, std::string_view shown,
                   std::size_t limit, const std::function<void(const std::string&)>& on_line) {
  cmd.stdout_mode = Stdout::kPipe;
  cmd.stderr_mode = Stderr::kMerge;
  cmd.wait_delay = std::chrono::seconds(5);
  auto started = Process::Start(ctx, cmd);
  if (!started) {
    const auto* failure = As<StartFailure>(started.error());
    // Only a failure at the pipe stage is labelled "stdout"; every other start failure is labelled
    // "start".
    const bool pipe = failure != nullptr && failure->stage == StartFailure::Stage::kPipe;
    return Fail(Wrap(fmt::format("{} {}", tool, pipe ? "stdout" : "start"), started.error()));
  }
  Process& proc = **started;
  std::string line;
  while (proc.ReadLine(limit, line) == LineStatus::kLine) on_line(line);
  if (auto st = proc.Wait(); !st) return Fail(Wrap(fmt::format("{} {}", tool, shown), st.error()));
  return Ok();
}

}  // namespace vendaro::platform::process
