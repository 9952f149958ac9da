// Installing, removing and updating, repositories, catalogue refresh and cleaning.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/flatpak/command.hpp"
#include "internal/platform/fs/remove_on_exit.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::flatpak {

using platform::Context;
using platform::Fail;
using platform::Status;

namespace {

// The arguments that start every tracked command; positional arguments follow "--".
std::vector<std::string> tracked(const char* verb) {
  // "-y" and "--noninteractive" keep the tool from prompting; after "--", a ref or remote name is
  // never read as an option.
  return {verb, "-y", "--noninteractive", "--"};
}

}  // namespace

// emitter_, index_ and logger_ are each checked for null where this code uses them.
Adapter::Adapter(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                 std::shared_ptr<appstream::FlatpakIndex> index,
                 std::shared_ptr<flathub::Stats> stats, std::shared_ptr<platform::Logger> logger)
    : scope_(std::move(scope)),
      emitter_(std::move(emitter)),
      index_(std::move(index)),
      stats_(std::move(stats)),
      logger_(std::move(logger)) {}

std::shared_ptr<Adapter> New(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                             std::shared_ptr<appstream::FlatpakIndex> index,
                             std::shared_ptr<flathub::Stats> stats,
                             std::shared_ptr<platform::Logger> logger) {
  return std::make_shared<Adapter>(std::move(scope), std::move(emitter), std::move(index),
                                   std::move(stats), std::move(logger));
}

void Adapter::logWarn(std::string_view msg, std::initializer_list<platform::Attr> attrs) const {
  // Warnings are dropped when there is no logger.
  if (logger_) logger_->Warn(msg, attrs);
}

api::BackendInfo Adapter::Info(const Context& ctx) {
  api::BackendInfo info;
  info.Backend = kBackend;
  info.Scope = scope_;
  // Runs bare, without a scope flag. If the command fails, Available stays false and no error is
  // returned; that is how a missing flatpak shows.
  auto out = read(ctx, {"--version"}, /*bare=*/true);
  if (out) {
    std::string_view v = *out;
    if (v.starts_with("Flatpak ")) v.remove_prefix(8);
    info.Available = true;
    info.Version = std::string(platform::TrimSpace(v));
  }
  return info;
}

std::string Adapter::remoteFor(const std::string& ref) const {
  // With no index the remote is empty, and install then names none.
  return index_ ? index_->RemoteFor(ref) : std::string();
}

Status Adapter::Install(const Context& ctx, const std::string& operation_id,
                        const std::string& package_id) {
  if (auto st = checkRef(package_id); !st) return st;
  auto args = tracked("install");
  // The origin of an installed copy of the same app comes before the index's choice.
  const std::string remote = installSource(installedOrigins(ctx), package_id);
  // An empty remote is left out, and the tool picks one itself.
  if (!remote.empty()) args.push_back(remote);
  args.push_back(package_id);
  if (auto st = runOperation(ctx, operation_id, std::move(args)); !st) {
    // A failed install of a bare id is checked against installed branches and then against the
    // branches offered by that remote.
    return Fail(ambiguousInstallOr(ctx, package_id, remote, st.error()));
  }
  return platform::Ok();
}

Status Adapter::InstallBatch(const Context& ctx, const std::string& operation_id,
                             const std::vector<std::string>& package_ids) {
  if (auto st = checkRefs(package_ids); !st) return st;
  // Groups by remote in the order each remote first appears; refs keep their order.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  const auto origins = installedOrigins(ctx);
  // Grouping keeps one run per remote: refs a@flathub, b@other, c@flathub give runs flathub [a, c]
  // then other [b].
  for (const auto& ref : package_ids) {
    const std::string remote = installSource(origins, ref);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == remote; });
    if (it == groups.end()) {
      groups.push_back({remote, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(ref);
  }
  for (const auto& [remote, refs] : groups) {
    auto args = tracked("install");
    if (!remote.empty()) args.push_back(remote);
    args.insert(args.end(), refs.begin(), refs.end());
    // Stops at the first failing group, and earlier groups stay installed. Batch failures get no
    // branch check.
    if (auto st = runOperation(ctx, operation_id, std::move(args)); !st) return st;
  }
  return platform::Ok();
}

Status Adapter::InstallFlatpakref(const Context& ctx, const std::string& operation_id,
                                  const std::string& flatpakref) {
  const char* tmp = std::getenv("TMPDIR");
  // Uses TMPDIR when set and not empty, and /tmp otherwise.
  std::string path = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (path.back() != '/') path += '/';
  path += "vendaro-XXXXXX.flatpakref";
  // mkstemps creates the file with O_EXCL and mode 0600.
  const int fd = mkstemps(path.data(), static_cast<int>(std::string_view(".flatpakref").size()));
  if (fd < 0) {
    return Fail(platform::Wrap("create temp flatpakref", platform::SysError("open", path, errno)));
  }
  // The temporary file is removed whenever the function returns, once the run is over or after a
  // failed write.
  platform::fs::RemoveOnExit remove(path);

  std::string_view rest = flatpakref;
  // Writes may be partial, so the loop continues from where the last one stopped and retries after
  // EINTR.
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return Fail(platform::Wrap("write flatpakref", platform::SysError("write", path, err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) {
    return Fail(platform::Wrap("write flatpakref", platform::SysError("close", path, errno)));
  }
  // "--from" makes the tool read the file at path as a ref description; no scope-free form is
  // used, since cmd adds the scope flag.
  return runOperation(ctx, operation_id,
                      {"install", "-y", "--noninteractive", "--from", "--", path});
}

// One tracked run of the verb over refs, in the given order.
Status Adapter::runOnRefs(const Context& ctx, const std::string& operation_id, const char* verb,
                          const std::vector<std::string>& refs) const {
  // Every ref is checked before anything runs, so one bad ref stops the whole batch.
  if (auto st = checkRefs(refs); !st) return st;
  auto args = tracked(verb);
  args.insert(args.end(), refs.begin(), refs.end());
  return runOperation(ctx, operation_id, std::move(args));
}

Status Adapter::Uninstall(const Context& ctx, const std::string& operation_id,
                          const std::string& package_id) {
  if (auto st = checkRef(package_id); !st) return st;
  if (auto st = runOnRefs(ctx, operation_id, "uninstall", {package_id}); !st) {
    // Only installed branches are checked, since uninstalling touches only what is installed.
    return Fail(ambiguousOr(ctx, package_id, st.error()));
  }
  return platform::Ok();
}

Status Adapter::UninstallBatch(const Context& ctx, const std::string& operation_id,
                               const std::vector<std::string>& package_ids) {
  // Batches return the tool's failure without a branch check.
  return runOnRefs(ctx, operation_id, "uninstall", package_ids);
}

Status Adapter::ApplyUpdate(const Context& ctx, const std::string& operation_id,
                            const std::string& package_id) {
  return runOnRefs(ctx, operation_id, "update", {package_id});
}

Status Adapter::ApplyUpdateBatch(const Context& ctx, const std::string& operation_id,
                                 const std::vector<std::string>& package_ids) {
  return runOnRefs(ctx, operation_id, "update", package_ids);
}

Status Adapter::ApplyAllUpdates(const Context& ctx, const std::string& operation_id) {
  // There are no refs, so no "--" is needed; every installed ref of the scope is updated.
  return runOperation(ctx, operation_id, {"update", "-y", "--noninteractive"});
}

Status Adapter::Reinstall(const Context& ctx, const std::string& operation_id,
                          const std::string& package_id) {
  if (auto st = checkRef(package_id); !st) return st;
  std::string origin;
  // If the origin query fails, origin stays empty and the tool chooses the remote.
  if (auto out = read(ctx, {"info", "--show-origin", "--", package_id})) {
    origin = std::string(platform::TrimSpace(*out));
  }
  // One transaction: "--reinstall" pulls the new commit first and replaces the deployment
  // only once it is complete, so an unreachable remote leaves the installed app as it was
  // (an uninstall followed by an install would lose it).
  std::vector<std::string> install = {"install", "--reinstall", "-y", "--noninteractive", "--"};
  if (!origin.empty()) install.push_back(origin);
  install.push_back(package_id);
  if (auto st = runOperation(ctx, operation_id, std::move(install)); !st) {
    return Fail(ambiguousOr(ctx, package_id, st.error()));
  }
  return platform::Ok();
}

Status Adapter::AddRepository(const Context& ctx, const std::string& name, const std::string& url) {
  if (auto st = checkRemote(name); !st) return st;
  // "--if-not-exists" makes adding a name that already exists succeed without change; the URL
  // follows "--" as well.
  return plain(ctx, {"remote-add", "--if-not-exists", "--", name, url});
}

Status Adapter::RemoveRepository(const Context& ctx, const std::string& name) {
  if (auto st = checkRemote(name); !st) return st;
  // "--force" lets the tool delete a remote even when installed refs still use it.
  return plain(ctx, {"remote-delete", "--force", "--", name});
}

Status Adapter::Refresh(const Context& ctx) {
  if (auto st = plain(ctx, {"update", "--appstream"}); !st) {
    return Fail(platform::Wrap("flatpak update --appstream", st.error()));
  }
  // The index is reloaded after the catalogue download; its own result is ignored, so Refresh
  // succeeds once the tool did.
  if (index_) (void)index_->Refresh();
  return platform::Ok();
}

Status Adapter::Clean(const Context& ctx) {
  // Removes refs that nothing installed still needs, without prompting.
  if (auto st = plain(ctx, {"uninstall", "--unused", "-y", "--noninteractive"}); !st) {
    return Fail(platform::Wrap("flatpak uninstall --unused", st.error()));
  }
  return platform::Ok();
}

}  // namespace vendaro::flatpak
