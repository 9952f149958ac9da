#include "internal/adapter/flatpak/command.hpp"

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::flatpak {

namespace process = platform::process;
using platform::Fail;
using platform::Status;

namespace {
// Lines of the tool's progress output longer than this end the line handling.
constexpr std::size_t kLineLimit = 64 * 1024;
}  // namespace

std::string scopeFlag(const api::Scope& scope) {
  return scope == api::kScopeSystem ? "--system" : "--user";
}

Status checkRef(const std::string& ref) {
  if (ref.starts_with("-")) {
    return Fail(
        platform::Errorf("invalid flatpak ref {}: begins with \"-\"", platform::GoQuote(ref)));
  }
  return platform::Ok();
}

Status checkRefs(const std::vector<std::string>& refs) {
  for (const auto& ref : refs) {
    if (auto st = checkRef(ref); !st) return st;
  }
  return platform::Ok();
}

Status checkRemote(const std::string& name) {
  if (name.starts_with("-")) {
    return Fail(
        platform::Errorf("invalid remote name {}: begins with \"-\"", platform::GoQuote(name)));
  }
  return platform::Ok();
}

process::Command Adapter::cmd(std::vector<std::string> args, bool bare) const {
  process::Command c;
  c.program = kBackend;
  if (!bare) c.args.push_back(scopeFlag(scope_));
  for (auto& a : args) c.args.push_back(std::move(a));
  return c;
}

platform::Result<std::string> Adapter::read(const platform::Context& ctx,
                                            std::vector<std::string> args, bool bare) const {
  process::Collected out = process::Collect(ctx, cmd(std::move(args), bare));
  if (!out.status) return Fail(out.status.error());
  return std::move(out.out);
}

Status Adapter::plain(const platform::Context& ctx, std::vector<std::string> args) const {
  return process::Run(ctx, cmd(std::move(args)));
}

Status Adapter::runOperation(const platform::Context& ctx, const std::string& operation_id,
                             std::vector<std::string> args) const {
  const std::string shown = platform::Join(args, " ");
  return process::StreamLines(
      ctx, cmd(std::move(args)), "flatpak", shown, kLineLimit, [&](const std::string& line) {
        if (emitter_)
          emitter_->EmitProgress(operation_id, 0, std::string(platform::TrimSpace(line)));
      });
}

}  // namespace vendaro::flatpak
