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

}  // namespace vendaro::platform::process
