/*
 * Manages OS deployments by running the bootc program afresh for each call. Status runs "status
 * --format=json" and parses its standard output. CheckUpgrade first runs the check and then
 * Status, so it costs two runs. Rollback, Switch and Upgrade go through runStreaming, which reads
 * merged output line by line and reports progress to the optional emitter. Every failure message
 * is formed by runErr or by runStreaming from the last output lines.
 */
#include "internal/adapter/bootc/bootc.hpp"

#include <deque>

#include "internal/adapter/bootc/parse.hpp"
#include "internal/platform/process/process.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::bootc {

namespace process = platform::process;
using platform::Fail;

namespace {

constexpr char kProgram[] = "bootc";
// A line must fit, with its line feed, into 64 KiB.
constexpr std::size_t kLineLimit = 64 * 1024 - 1;
// Number of last non-empty output lines a failed streaming run names in its error.
constexpr std::size_t kTailLines = 5;
// The label is sent at 0.05 and each line adds 0.05 while below 0.9. The tests expect the cap to
// be reached at the 17th line (0.05 + 17 × 0.05) and held after it.
constexpr double kStartFraction = 0.05;
constexpr double kFractionStep = 0.05;
constexpr double kFractionCap = 0.9;

process::Command command(std::vector<std::string> args) {
  process::Command c;
  c.program = kProgram;
  c.args = std::move(args);
  // Output beyond kStatusBounds.max_bytes fails the command instead of being read whole.
  c.stdout_limit = kStatusBounds.max_bytes;
  return c;
}

}  // namespace

platform::Error runErr(const std::string& subject, const platform::Error& cause) {
  // Only an exit-status failure whose separately captured standard error has non-blank text gives
  // that text. Startup failures, and runs whose standard error was merged into the output, fall
  // back to wrapping the cause, such as "exit status 1".
  if (const auto* exit = platform::As<process::ExitStatus>(cause)) {
    const std::string_view err = platform::TrimSpace(exit->stderr_text);
    if (!err.empty()) return platform::Errorf("{}: {}", subject, err);
  }
  return platform::Wrap(subject, cause);
}

Adapter::Adapter(std::shared_ptr<port::OperationEmitter> emitter) : emitter_(std::move(emitter)) {}

std::shared_ptr<Adapter> New(std::shared_ptr<port::OperationEmitter> emitter) {
  return std::make_shared<Adapter>(std::move(emitter));
}

platform::Result<api::OSStatus> Adapter::Status(const platform::Context& ctx) {
  // Output keeps standard error apart, so runErr can quote it on failure.
  auto out = process::Output(ctx, command({"status", "--format=json"}));
  if (!out) return Fail(runErr("bootc status", out.error()));
  return parseStatus(*out);
}

platform::Result<api::OSStatus> Adapter::CheckUpgrade(const platform::Context& ctx) {
  // The output is combined, so the phrase is found whether bootc prints it on standard output or
  // standard error; on failure only the exit status is reported.
  auto out = process::CombinedOutput(ctx, command({"upgrade", "--check"}));
  if (!out) return Fail(runErr("bootc upgrade --check", out.error()));
  // Status runs after the check so the record carries the cached update's version; a status
  // failure is returned unchanged.
  auto status = Status(ctx);
  if (!status) return status;
  // The phrase can only turn the flag on, never clear one the status set; the match is
  // case-sensitive.
  if (!status->UpdateAvailable && out->find("Update available") != std::string::npos) {
    status->UpdateAvailable = true;
  }
  return status;
}

platform::Status Adapter::Rollback(const platform::Context& ctx, const std::string& operation_id) {
  // Without a rollback deployment this fails with ErrNoRollbackDeployment before bootc rollback
  // runs or any progress is sent.
  auto status = Status(ctx);
  if (!status) return Fail(status.error());
  if (!status->Rollback) return Fail(api::ErrNoRollbackDeployment());
  return runStreaming(ctx, operation_id, "rolling back", {"rollback"});
}

platform::Status Adapter::Switch(const platform::Context& ctx, const std::string& operation_id,
                                 const std::string& image) {
  if (image.empty()) return Fail("bootc switch: empty target ref");
  if (image.starts_with("-")) {
    return Fail(platform::Errorf("bootc switch: invalid target ref {}: begins with \"-\"",
                                 platform::GoQuote(image)));
  }
  return runStreaming(ctx, operation_id, "switching channel", {"switch", image});
}

platform::Status Adapter::Upgrade(const platform::Context& ctx, const std::string& operation_id) {
  return runStreaming(ctx, operation_id, "staging upgrade", {"upgrade"});
}

void Adapter::emit(const std::string& operation_id, double fraction,
                   const std::string& text) const {
  if (emitter_) emitter_->EmitProgress(operation_id, fraction, text);
}

platform::Status Adapter::runStreaming(const platform::Context& ctx,
                                       const std::string& operation_id, const std::string& label,
                                       std::vector<std::string> args) const {
  // The display text is built before args is moved into the command.
  const std::string shown = platform::Join(args, " ");
  process::Command c = command(std::move(args));
  c.stdout_mode = process::Stdout::kPipe;
  c.stderr_mode = process::Stderr::kMerge;

  auto started = process::Process::Start(ctx, c);
  if (!started) {
    return Fail(platform::WrapText(fmt::format("start bootc {}: {}", shown, started.error()),
                                   started.error()));
  }
  process::Process& proc = **started;
  // The first progress is sent only after the start succeeds, so a failed start emits nothing.
  emit(operation_id, kStartFraction, label);

  std::deque<std::string> tail;
  double fraction = kStartFraction;
  std::string line;
  // Reading stops at end of output, on a read error, or at a line longer than kLineLimit. The
  // process is still waited for, and its exit status alone decides success.
  while (proc.ReadLine(kLineLimit, line) == process::LineStatus::kLine) {
    // Trimming drops "\r" from CRLF endings, and blank or whitespace-only lines neither count nor
    // move progress.
    std::string text(platform::TrimSpace(line));
    if (text.empty()) continue;
    tail.push_back(text);
    // Only the last kTailLines lines are kept for the error.
    if (tail.size() > kTailLines) tail.pop_front();
    if (fraction < kFractionCap) fraction += kFractionStep;
    emit(operation_id, fraction, text);
  }

  auto st = proc.Wait();
  if (st) return platform::Ok();
  // When the run printed anything, the error names those lines joined by "; " instead of the exit
  // status.
  if (!tail.empty()) {
    return Fail(
        platform::Errorf("bootc {}: {}", shown, platform::Join({tail.begin(), tail.end()}, "; ")));
  }
  return Fail(runErr("bootc " + shown, st.error()));
}

}  // namespace vendaro::bootc
