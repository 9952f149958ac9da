/*
 * Builds flatpak command lines for the adapter, runs them, and turns their failures into errors
 * that carry the tool's own message. cmd puts together the program, the scope flag and the
 * arguments. For output that gets parsed, it also fixes the locale. read returns standard output;
 * plain only checks the exit; runOperation streams each output line to the emitter as progress.
 * When a bare id fails to install or uninstall, ambiguousOr and ambiguousInstallOr count its
 * installed or offered branches. With two or more, they wrap the failure in an error that asks for
 * an id//branch ref.
 */
#include "internal/adapter/flatpak/command.hpp"

#include <algorithm>

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/flatpak/parse.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::flatpak {

namespace process = platform::process;
using platform::Error;
using platform::Fail;
using platform::Status;

namespace {
// Bytes of the tool's standard error shown in an error.
constexpr std::size_t kToolTextLimit = 400;
}  // namespace

// Any scope other than kScopeSystem, an empty one included, gives "--user".
std::string scopeFlag(const api::Scope& scope) {
  return scope == api::kScopeSystem ? "--system" : "--user";
}

// Only the first character is tested, so an empty ref passes and so does "a-b".
Status checkRef(const std::string& ref) {
  if (ref.starts_with("-")) {
    return Fail(
        platform::Errorf("invalid flatpak ref {}: begins with \"-\"", platform::QuoteCut(ref)));
  }
  return platform::Ok();
}

// Returns the error of the first bad ref and checks none after it; an empty list passes.
Status checkRefs(const std::vector<std::string>& refs) {
  for (const auto& ref : refs) {
    if (auto st = checkRef(ref); !st) return st;
  }
  return platform::Ok();
}

Status checkRemote(const std::string& name) {
  if (name.starts_with("-")) {
    return Fail(
        platform::Errorf("invalid remote name {}: begins with \"-\"", platform::QuoteCut(name)));
  }
  return platform::Ok();
}

Error toolError(const Error& err) {
  // No flatpak on this machine: the backend is unavailable, which fan-outs such as Refresh
  // and Clean skip. The text stays the one of the failed start.
  if (platform::Is(err, process::ErrNotFound())) {
    return platform::WrapText(err.What(), api::ErrBackendUnavailable());
  }
  // A failure that is neither a missing program nor an exit status goes back unchanged.
  const auto* exit = platform::As<process::ExitStatus>(err);
  if (exit == nullptr) return err;
  // Joining the lines with "; " keeps a multi-line tool message on one line, so "error: A\nerror:
  // B" becomes "error: A; error: B".
  std::vector<std::string> lines = splitLines(exit->stderr_text);
  std::string text = platform::Join(lines, "; ");
  // An exit with nothing on standard error keeps the plain exit error.
  if (text.empty()) return err;
  // err stays the wrapped cause, which keeps the exit status reachable through As; only the tool
  // text is cut to kToolTextLimit bytes.
  return platform::WrapText(err.What() + ": " + platform::Cut(text, kToolTextLimit), err);
}

// bare leaves out the scope flag, for calls such as "--version" that take none; args are moved
// into the command.
process::Command Adapter::cmd(std::vector<std::string> args, bool bare, bool parsed) const {
  process::Command c;
  c.program = kBackend;
  if (!bare) c.args.push_back(scopeFlag(scope_));
  for (auto& a : args) c.args.push_back(std::move(a));
  if (parsed) {
    // Under de_DE flatpak prints "Installiert: 6,1 kB".
    std::vector<std::string> env;
    // The whole environment is copied except LC_ALL and LANGUAGE, and LC_ALL=C.UTF-8 is then
    // added. Any locale set by the caller therefore gives way to a single one that the parsers can
    // read.
    for (auto& kv : process::Environ()) {
      if (kv.starts_with("LC_ALL=") || kv.starts_with("LANGUAGE=")) continue;
      env.push_back(std::move(kv));
    }
    env.push_back("LC_ALL=C.UTF-8");
    c.env = std::move(env);
  }
  return c;
}

// Standard error is captured so that toolError can append it when the command fails; on success
// only standard output is returned.
platform::Result<std::string> Adapter::read(const platform::Context& ctx,
                                            std::vector<std::string> args, bool bare) const {
  auto c = cmd(std::move(args), bare, /*parsed=*/true);
  c.stderr_mode = process::Stderr::kCapture;
  process::Collected out = process::Collect(ctx, std::move(c));
  if (!out.status) return Fail(toolError(out.status.error()));
  return std::move(out.out);
}

// Runs with the parsed locale as well, so the text of any error appended by toolError comes out in
// the same form as in read.
Status Adapter::plain(const platform::Context& ctx, std::vector<std::string> args) const {
  auto c = cmd(std::move(args), false, /*parsed=*/true);
  c.stderr_mode = process::Stderr::kCapture;
  if (auto st = process::Run(ctx, std::move(c)); !st) return Fail(toolError(st.error()));
  return platform::Ok();
}

namespace {

// The distinct branches of app_id in a listing of application and branch columns, in the
// order listed; none when the listing failed.
std::vector<std::string> branchesIn(const platform::Result<std::string>& listing,
                                    const std::string& app_id) {
  std::vector<std::string> branches;
  // A failed listing gives no branches, so callers keep their original failure.
  if (!listing) return branches;
  for (const std::string& line : splitLines(*listing)) {
    const auto row = splitColumns(line);
    // Both columns are trimmed before use; short rows and rows of other applications are skipped.
    if (row.size() < 2 || platform::TrimSpace(row[0]) != app_id) continue;
    std::string branch(platform::TrimSpace(row[1]));
    // A branch seen on several rows counts once, so an app listed twice on "stable" is not taken
    // as ambiguous.
    if (std::find(branches.begin(), branches.end(), branch) == branches.end()) {
      branches.push_back(std::move(branch));
    }
  }
  return branches;
}

// Our error for an id that names no branch while there are several to choose from.
Error severalBranches(const std::string& id, std::string_view where,
                      std::vector<std::string> branches, Error failure) {
  // After sorting with branchLess, the ref suggested in the message names the branch that sorts
  // last.
  std::sort(branches.begin(), branches.end(),
            [](const std::string& a, const std::string& b) { return appstream::branchLess(a, b); });
  // The failure stays the wrapped cause, so its exit status remains reachable under the new text.
  return platform::WrapText(
      fmt::format("flatpak: {} is {} in several branches ({}); name one as {}//{}",
                  platform::GoQuote(id), where, platform::Join(branches, ", "), id,
                  branches.back()),
      failure);
}

}  // namespace

std::vector<std::string> Adapter::installedBranches(const platform::Context& ctx,
                                                    const std::string& app_id) const {
  return branchesIn(read(ctx, {"list", "--app", "--columns=application,branch"}), app_id);
}

// "org.x.App/x86_64/stable" and "org.x.App//beta" both give "org.x.App" before normalisation; a
// slash at position 0 leaves the ref whole.
std::string refAppID(std::string_view ref) {
  if (const auto slash = ref.find('/'); slash != std::string_view::npos && slash > 0) {
    ref = ref.substr(0, slash);
  }
  return appstream::normalizeAppID(ref);
}

Error Adapter::ambiguousOr(const platform::Context& ctx, const std::string& id,
                           Error failure) const {
  if (id.find('/') != std::string::npos) return failure;  // a ref names its branch
  // Lists only this adapter's scope, since read adds the scope flag.
  auto branches = installedBranches(ctx, id);
  // With zero or one installed branch the failure has some other cause and is returned unchanged.
  if (branches.size() < 2) return failure;
  return severalBranches(id, "installed", std::move(branches), std::move(failure));
}

std::vector<std::string> Adapter::offeredBranches(const platform::Context& ctx,
                                                  const std::string& app_id,
                                                  const std::string& remote) const {
  std::vector<std::string> args = {"remote-ls", "--columns=application,branch"};
  // Without a remote, every configured remote is listed; "--" keeps a remote name from being read
  // as an option.
  if (!remote.empty()) {
    args.push_back("--");
    args.push_back(remote);
  }
  return branchesIn(read(ctx, std::move(args)), app_id);
}

Error Adapter::ambiguousInstallOr(const platform::Context& ctx, const std::string& id,
                                  const std::string& remote, Error failure) const {
  // A ref that already names its branch skips both listings.
  if (id.find('/') != std::string::npos) return failure;
  // Installed branches are checked first; SameAs shows whether ambiguousOr handed the failure back
  // unchanged.
  Error installed = ambiguousOr(ctx, id, failure);
  if (!installed.SameAs(failure)) return installed;
  auto branches = offeredBranches(ctx, id, remote);
  // Fewer than two offered branches means the offer was not ambiguous, so the tool's failure
  // stands.
  if (branches.size() < 2) return failure;
  return severalBranches(id, "offered", std::move(branches), std::move(failure));
}

// Maps each listed id to its origin; a failed listing gives an empty map, and installs then fall
// back to remoteFor.
std::map<std::string, std::string> Adapter::installedOrigins(const platform::Context& ctx) const {
  std::map<std::string, std::string> origins;
  auto out = read(ctx, {"list", "--columns=application,origin"});
  if (!out) return origins;
  for (const std::string& line : splitLines(*out)) {
    const auto row = splitColumns(line);
    if (row.size() < 2) continue;
    std::string origin(platform::TrimSpace(row[1]));
    // emplace keeps the first row's origin when an id is listed more than once; rows without an
    // origin are skipped.
    if (!origin.empty()) origins.emplace(platform::TrimSpace(row[0]), std::move(origin));
  }
  return origins;
}

std::string Adapter::installSource(const std::map<std::string, std::string>& origins,
                                   const std::string& ref) const {
  // The ref is reduced to its app id before the lookup, so an installed app installs again from
  // the remote it came from; otherwise the index decides.
  if (auto it = origins.find(refAppID(ref)); it != origins.end()) return it->second;
  return remoteFor(ref);
}

Status Adapter::runOperation(const platform::Context& ctx, const std::string& operation_id,
                             std::vector<std::string> args) const {
  // The text shown in messages is joined before args is moved into cmd, which would leave it
  // empty.
  const std::string shown = platform::Join(args, " ");
  return process::StreamLines(
      ctx, cmd(std::move(args)), "flatpak", shown, kLineLimit, [&](const std::string& line) {
        // Without an emitter the lines are still read and then dropped; every progress event
        // carries 0 as its value.
        if (emitter_)
          emitter_->EmitProgress(operation_id, 0, std::string(platform::TrimSpace(line)));
      });
}

}  // namespace vendaro::flatpak
