/*
 * Runs brew for the machine-wide Homebrew backend. cmd builds every command line: it copies the
 * policy under a shared lock, then puts sudo, the user switch, optional env switches and the
 * program path before the arguments, and sets the home directory as the working directory. read
 * collects bounded standard output, plain only reports the exit status, and runOperation streams
 * each output line as progress. The public operations first check that the program exists, then
 * check names with checkArg, checkPackageName or checkTapName before anything runs, and put
 * operands after "--".
 */
#include "internal/adapter/brew/brew.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "internal/adapter/brew/info_json.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::brew {

namespace process = platform::process;
using platform::Fail;
using platform::Status;

namespace {
// A line must fit, with its line feed, into 64 KiB.
constexpr std::size_t kLineLimit = 64 * 1024 - 1;
// The program actually started is sudo; the brew path is only one of its arguments.
constexpr char kSudo[] = "sudo";
}  // namespace

Status checkArg(const char* what, const std::string& value) {
  // Only a leading "-" is refused here, so an empty value passes; AddRepository relies on that to
  // accept an empty URL.
  if (value.starts_with("-")) {
    return Fail(
        platform::Errorf("invalid brew {} {}: begins with \"-\"", what, platform::QuoteCut(value)));
  }
  return platform::Ok();
}

namespace {

bool namePart(std::string_view part) {
  // Empty parts and "." or ".." are refused, so "user/../name" fails even though every character
  // is allowed.
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
           c == '+' || c == '.' || c == '_' || c == '-';
  });
}

// value split at "/" into one of the allowed numbers of valid parts.
Status checkName(const char* what, const std::string& value, std::initializer_list<size_t> parts) {
  // The leading "-" test runs first, so an option-like name gets the "begins with" error text
  // rather than the plain "invalid" one.
  if (auto st = checkArg(what, value); !st) return st;
  const auto split = platform::Split(value, "/");
  // The number of parts must be one of the allowed counts: for a package 1 or 3 ("wget",
  // "user/repo/name"), never the 2 of a tap name; for a tap exactly 2.
  const bool ok = std::find(parts.begin(), parts.end(), split.size()) != parts.end() &&
                  std::all_of(split.begin(), split.end(), namePart);
  if (ok) return platform::Ok();
  // The quoted value is cut to its first 200 bytes so an oversized name cannot bloat the error.
  return Fail(platform::Errorf("invalid brew {} {}", what,
                               platform::GoQuote(std::string_view(value).substr(0, 200))));
}

}  // namespace

Status checkPackageName(const std::string& value) {
  return checkName("package name", value, {1, 3});
}

Status checkTapName(const std::string& value) { return checkName("tap name", value, {2}); }

Adapter::Adapter(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                 api::BrewPolicy policy, Layout layout)
    : scope_(std::move(scope)),
      emitter_(std::move(emitter)),
      policy_(policy),
      layout_(std::move(layout)) {}

std::shared_ptr<Adapter> New(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                             api::BrewPolicy policy, Layout layout) {
  return std::make_shared<Adapter>(std::move(scope), std::move(emitter), policy, std::move(layout));
}

void Adapter::SetPolicy(const api::BrewPolicy& policy) {
  std::unique_lock lock(mu_);
  policy_ = policy;
}

bool Adapter::available() const {
  // stat only proves that something exists at the program path; running it can still fail later
  // with a process error.
  struct stat st;
  return ::stat(layout_.Program().c_str(), &st) == 0;
}

process::Command Adapter::cmd(std::vector<std::string> args) const {
  // The policy is copied under a shared lock and the lock is released before the command is built,
  // so SetPolicy can run at the same time and affects only later commands.
  api::BrewPolicy policy;
  {
    std::shared_lock lock(mu_);
    policy = policy_;
  }
  process::Command c;
  c.program = kSudo;
  c.args = {"-H", "-u", kHomebrewUser};
  // env is inserted only when a switch is on; with none on, the program path follows the user name
  // directly. The switches always appear in the order auto-update, analytics, cleanup.
  if (policy.NoAutoUpdate || policy.NoAnalytics || policy.NoInstallCleanup) {
    c.args.push_back("env");
    if (policy.NoAutoUpdate) c.args.push_back("HOMEBREW_NO_AUTO_UPDATE=1");
    if (policy.NoAnalytics) c.args.push_back("HOMEBREW_NO_ANALYTICS=1");
    if (policy.NoInstallCleanup) c.args.push_back("HOMEBREW_NO_INSTALL_CLEANUP=1");
  }
  c.args.push_back(layout_.Program());
  for (auto& a : args) c.args.push_back(std::move(a));
  c.dir = layout_.home;
  return c;
}

platform::Result<std::string> Adapter::read(const platform::Context& ctx,
                                            std::vector<std::string> args) const {
  process::Command c = cmd(std::move(args));
  // Standard output is capped at the same byte limit used for decoding brew's JSON output.
  c.stdout_limit = kOutputBounds.max_bytes;
  return process::Output(ctx, std::move(c));
}

Status Adapter::plain(const platform::Context& ctx, std::vector<std::string> args) const {
  return process::Run(ctx, cmd(std::move(args)));
}

Status Adapter::runOperation(const platform::Context& ctx, const std::string& operation_id,
                             std::vector<std::string> args) const {
  // Errors name the command as the user would type it, without the "--" before operands.
  std::vector<std::string> words;
  // "--" is dropped only from the displayed text; the command still receives it. For
  // {"upgrade","--","wget"} a failure reads "brew upgrade wget: exit status 3".
  std::copy_if(args.begin(), args.end(), std::back_inserter(words),
               [](const std::string& a) { return a != "--"; });
  const std::string shown = platform::Join(words, " ");
  return process::StreamLines(
      ctx, cmd(std::move(args)), "brew", shown, kLineLimit, [&](const std::string& line) {
        // Without an emitter the lines are still read but nothing is reported. Each line is
        // trimmed, so a line holding only spaces or a carriage return becomes empty text, and
        // every line is reported at fraction 0.
        if (emitter_)
          emitter_->EmitProgress(operation_id, 0, std::string(platform::TrimSpace(line)));
      });
}

Status Adapter::operateOn(const platform::Context& ctx, const std::string& operation_id,
                          const char* verb, const std::string& name) const {
  // The presence test comes before the name check, so a missing program reports
  // ErrBackendUnavailable even for a bad name.
  if (!available()) return Fail(api::ErrBackendUnavailable());
  if (auto st = checkPackageName(name); !st) return st;
  return runOperation(ctx, operation_id, {verb, "--", name});
}

api::BackendInfo Adapter::Info(const platform::Context& ctx) {
  api::BackendInfo info;
  info.Backend = kBackend;
  info.Scope = scope_;
  // Available stays false when the program is missing or "--version" fails; Backend and Scope are
  // still filled in.
  if (!available()) return info;
  auto out = read(ctx, {"--version"});
  if (!out) return info;
  info.Available = true;
  // Lines before the first one starting with "Homebrew" are skipped. The second word of that line
  // is the version, and the loop stops there even when the line has no second word, which leaves
  // Version empty.
  for (const auto& line : platform::Split(platform::TrimSpace(*out), "\n")) {
    if (!line.starts_with("Homebrew")) continue;
    auto words = platform::Fields(line);
    if (words.size() >= 2) info.Version = words[1];
    break;
  }
  return info;
}

Status Adapter::Install(const platform::Context& ctx, const std::string& operation_id,
                        const std::string& package_id) {
  return operateOn(ctx, operation_id, "install", package_id);
}

Status Adapter::Uninstall(const platform::Context& ctx, const std::string& operation_id,
                          const std::string& package_id) {
  return operateOn(ctx, operation_id, "uninstall", package_id);
}

Status Adapter::Reinstall(const platform::Context& ctx, const std::string& operation_id,
                          const std::string& package_id) {
  return operateOn(ctx, operation_id, "reinstall", package_id);
}

Status Adapter::ApplyUpdate(const platform::Context& ctx, const std::string& operation_id,
                            const std::string& package_id) {
  return operateOn(ctx, operation_id, "upgrade", package_id);
}

Status Adapter::ApplyAllUpdates(const platform::Context& ctx, const std::string& operation_id) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  // Upgrading everything takes no operand, so there is no name to check.
  return runOperation(ctx, operation_id, {"upgrade"});
}

Status Adapter::AddRepository(const platform::Context& ctx, const std::string& name,
                              const std::string& url) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  if (auto st = checkTapName(name); !st) return st;
  // The URL is only checked for a leading "-"; an empty URL is left out of the command entirely.
  if (auto st = checkArg("tap URL", url); !st) return st;
  std::vector<std::string> args = {"tap", "--", name};
  if (!url.empty()) args.push_back(url);
  return plain(ctx, std::move(args));
}

Status Adapter::RemoveRepository(const platform::Context& ctx, const std::string& name) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  if (auto st = checkTapName(name); !st) return st;
  return plain(ctx, {"untap", "--", name});
}

Status Adapter::Refresh(const platform::Context& ctx) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  // Refresh and Clean run through plain, so they report no progress and return the process error
  // without a "brew" prefix.
  return plain(ctx, {"update"});
}

Status Adapter::Clean(const platform::Context& ctx) {
  if (!available()) return Fail(api::ErrBackendUnavailable());
  return plain(ctx, {"cleanup"});
}

}  // namespace vendaro::brew
