// The adapter itself: presence of snapd, backend information, the single store, and starting
// snapd when the source is switched on.
#include "internal/adapter/snap/snap.hpp"

#include <sys/stat.h>

#include <utility>

#include "internal/platform/on_exit.hpp"
#include "internal/platform/process/process.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::snap {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  // Any successful stat counts, whatever the file type. A dangling symlink or an unreadable parent
  // directory gives false.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Adapter::Adapter(std::shared_ptr<port::OperationEmitter> emitter, std::shared_ptr<client> api,
                 hostOptions host)
    : emitter_(std::move(emitter)), api_(std::move(api)), host_(std::move(host)) {}

std::shared_ptr<Adapter> New(std::shared_ptr<port::OperationEmitter> emitter,
                             std::shared_ptr<client> api, hostOptions host) {
  return std::make_shared<Adapter>(std::move(emitter), std::move(api), std::move(host));
}

// Nothing is cached, so every public method checks both paths again on each call.
bool Adapter::installed() const { return exists(host_.snap_program) && exists(host_.socket_unit); }

std::chrono::steady_clock::time_point Adapter::now() const {
  // An injected clock replaces the steady clock when set.
  return host_.now ? host_.now() : std::chrono::steady_clock::now();
}

api::BackendInfo Adapter::Info(const Context& ctx) {
  api::BackendInfo info;
  info.Backend = kBackend;
  info.Scope = api::kScopeSystem;
  info.Available = installed();
  if (info.Available) {
    systemInfo sys;
    // Availability rests on the files alone. A failed system-info request only leaves Version
    // empty and does not fail Info.
    if (api_->get(ctx, "/v2/system-info", {}, sys)) info.Version = sys.version;
  }
  return info;
}

Result<std::vector<api::Repository>> Adapter::ListRepositories(const Context&) {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  api::Repository repo;
  repo.ID = kStoreSource;
  repo.Name = "Snap Store";
  repo.URL = kStoreURL;
  repo.Backend = kBackend;
  repo.Scope = api::kScopeSystem;
  repo.Enabled = true;
  return std::vector<api::Repository>{repo};
}

Status Adapter::AddRepository(const Context&, const std::string&, const std::string&) {
  // The single store is fixed, so both repository edits always fail.
  return Fail("snap has a single store; sources cannot be added");
}

Status Adapter::RemoveRepository(const Context&, const std::string&) {
  return Fail("snap has a single store; sources cannot be removed");
}

Status Adapter::Refresh(const Context&) {
  // Only the cached section table is cleared, and no request is made.
  catalog_.reset();
  return platform::Ok();
}

Status Adapter::StartService(const Context& ctx) {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  // One deadline covers both the systemctl run and the seed polling. OnExit releases cancel on
  // every return.
  auto [limited, cancel] = platform::WithTimeout(ctx, host_.start_limit);
  const platform::OnExit cancel_at_end{cancel};

  platform::process::Command cmd;
  cmd.program = host_.systemctl;
  cmd.args = {"enable", "--now", "snapd.socket"};
  cmd.stdout_mode = platform::process::Stdout::kPipe;
  // stderr is merged into the captured output, so the failure message can quote what systemctl
  // printed.
  cmd.stderr_mode = platform::process::Stderr::kMerge;
  platform::process::Collected out = platform::process::Collect(limited, std::move(cmd));
  if (!out.status) {
    return Fail(
        platform::WrapText(fmt::format("systemctl enable --now {}: {}: {}", "snapd.socket",
                                       out.status.error().What(), platform::TrimSpace(out.out)),
                           out.status.error()));
  }

  while (true) {
    systemConf conf;
    // A failed request counts as not yet seeded, since snapd may still be starting after its
    // socket comes up.
    if (api_->get(limited, "/v2/snaps/system/conf", {{"keys", "seed.loaded"}}, conf) &&
        conf.seed_loaded) {
      return platform::Ok();
    }
    // A false return from Sleep ends the wait. With the default 90 s limit and 500 ms poll, that
    // allows about 180 attempts.
    if (!limited.Sleep(host_.seed_poll)) {
      return Fail("snapd is still starting up; try again in a moment");
    }
  }
}

}  // namespace vendaro::snap
