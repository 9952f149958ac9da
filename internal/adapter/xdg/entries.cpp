/*
 * Builds the lists of desktop-entry sources and watched directories for the system and user scopes
 * from optional backend callbacks. System sources follow the facade's default priority order,
 * extended by any published backend it leaves out; user sources cover nix, then appimage. A
 * missing callback skips its backend, a failing source callback aborts the whole list, and a
 * failing watch-dir callback is only logged at debug level. PublishAction wraps discovery and
 * publishing in a closure that logs instead of throwing, and StartWatch runs Watch on a detached
 * thread.
 */
#include "internal/adapter/xdg/entries.hpp"

#include <exception>
#include <thread>

#include "internal/adapter/xdg/walk.hpp"

namespace vendaro::xdg {

using platform::Attr;
using platform::Fail;

namespace {

// The backends that can publish entries, and the order used when the facade gives no usable
// priority.
const std::vector<api::Backend> kPublished = {"brew", "nix", "appimage"};

std::vector<api::Backend> publishOrder(const platform::Context& ctx, port::VendaroFacade& facade) {
  auto priority = facade.GetPriority(ctx);
  // A failed or empty priority lookup falls back to the fixed order.
  if (!priority || priority->Default.Order.empty()) return kPublished;
  std::vector<api::Backend> order = priority->Default.Order;
  // Backends missing from the priority order are appended in kPublished order, so a priority of
  // {nix} gives {nix, brew, appimage}.
  for (const api::Backend& b : kPublished) {
    if (std::find(priority->Default.Order.begin(), priority->Default.Order.end(), b) ==
        priority->Default.Order.end())
      order.push_back(b);
  }
  return order;
}

platform::Status addBrew(const EntryBackends& b, platform::Logger& logger,
                         std::vector<Source>& out) {
  // Cask payloads are relaxed before any brew roots are read. A relax failure fails brew, and with
  // it the whole system list.
  if (b.RelaxCaskPayloads) {
    // Files opened before a failure were opened all the same, so they are logged first.
    const RelaxedPayloads relaxed = b.RelaxCaskPayloads();
    if (relaxed.count > 0)
      logger.Info("opened cask payloads to all users", {Attr("paths", relaxed.count)});
    if (!relaxed.status) return Fail(relaxed.status.error());
  }
  Source s;
  s.Backend = "brew";
  s.BinDir = kBrewBinDir;
  s.Roots = {kBrewPrefix, kBrewUserIcons};
  if (b.BrewEntryRoots) {
    auto roots = b.BrewEntryRoots();
    if (!roots) return Fail(roots.error());
    s.AppDirs = std::move(*roots);
  }
  if (b.BrewIconRoots) {
    auto roots = b.BrewIconRoots();
    if (!roots) return Fail(roots.error());
    s.IconDirs = std::move(*roots);
  }
  // The source is added only when at least one roots callback exists; with neither there is
  // nothing to scan.
  if (b.BrewEntryRoots || b.BrewIconRoots) out.push_back(std::move(s));
  return platform::Ok();
}

platform::Status addNix(const EntryBackends& b, const api::Scope& scope, std::vector<Source>& out) {
  // A missing callback means the backend is absent, which is not an error.
  if (!b.NixProfileRoots) return platform::Ok();
  auto roots = b.NixProfileRoots(scope);
  if (!roots) return Fail(roots.error());
  for (Source& s : nixSources(*roots)) out.push_back(std::move(s));
  return platform::Ok();
}

platform::Status addAppImage(const EntryBackends& b, const api::Scope& scope,
                             std::vector<Source>& out) {
  if (!b.AppImageExports) return platform::Ok();
  auto s = appImageSource(b, scope);
  if (!s) return Fail(s.error());
  out.push_back(std::move(*s));
  return platform::Ok();
}

std::vector<std::string> nixWatchDirs(const EntryBackends& b, const api::Scope& scope,
                                      platform::Logger& logger) {
  // Watch directories are best effort: a missing callback or an error gives no directories instead
  // of a failure.
  if (!b.NixWatchDirs) return {};
  auto dirs = b.NixWatchDirs(scope);
  if (!dirs) {
    logger.Debug("nix watch dirs", {Attr("error", dirs.error())});
    return {};
  }
  return std::move(*dirs);
}

}  // namespace

std::vector<Source> nixSources(const std::vector<std::string>& roots) {
  std::vector<Source> out;
  // Each profile root gets its own source. Root r gives r/share/applications, r/share/icons and
  // r/bin, with the store listed in Roots beside r.
  for (const std::string& root : roots) {
    Source s;
    s.Backend = "nix";
    s.AppDirs = {joinPath(root, "share/applications")};
    s.IconDirs = {joinPath(root, "share/icons")};
    s.BinDir = joinPath(root, "bin");
    s.Roots = {root, kNixStore};
    out.push_back(std::move(s));
  }
  return out;
}

platform::Result<Source> appImageSource(const EntryBackends& backends, const api::Scope& scope) {
  // addAppImage checks the callback before it calls here, so it never gets this error.
  if (!backends.AppImageExports) return Fail("appimage exports unknown");
  auto exports = backends.AppImageExports(scope);
  if (!exports) return Fail(exports.error());
  Source s;
  s.Backend = "appimage";
  s.AppDirs = {exports->Applications};
  s.IconDirs = {exports->Icons};
  s.BinDir = exports->Bin;
  return s;
}

namespace system {

platform::Result<std::vector<Source>> entrySources(const platform::Context& ctx,
                                                   port::VendaroFacade& facade,
                                                   const EntryBackends& backends,
                                                   platform::Logger& logger) {
  std::vector<Source> out;
  // A backend name in the order that has no branch below is skipped with an Ok status.
  for (const api::Backend& name : publishOrder(ctx, facade)) {
    platform::Status st = platform::Ok();
    if (name == "brew") {
      st = addBrew(backends, logger, out);
    } else if (name == "nix") {
      st = addNix(backends, "system", out);
    } else if (name == "appimage") {
      st = addAppImage(backends, "system", out);
    }
    // The first failing backend aborts discovery, and the sources gathered so far are discarded.
    if (!st) return Fail(st.error());
  }
  return out;
}

std::vector<std::string> entryWatchDirs(const EntryBackends& backends, platform::Logger& logger) {
  std::vector<std::string> dirs = nixWatchDirs(backends, "system", logger);
  // Nix directories come first. A brew failure is logged and the nix directories are still
  // returned.
  if (!backends.BrewWatchDirs) return dirs;
  auto brew = backends.BrewWatchDirs();
  if (!brew) {
    logger.Debug("brew watch dirs", {Attr("error", brew.error())});
    return dirs;
  }
  dirs.insert(dirs.end(), brew->begin(), brew->end());
  return dirs;
}

}  // namespace system

namespace user {

platform::Result<std::vector<Source>> entrySources(const EntryBackends& backends) {
  std::vector<Source> out;
  // The user scope has no brew source, and nix always comes before appimage.
  if (auto st = addNix(backends, "user", out); !st) return Fail(st.error());
  if (auto st = addAppImage(backends, "user", out); !st) return Fail(st.error());
  return out;
}

std::vector<std::string> entryWatchDirs(const EntryBackends& backends, platform::Logger& logger) {
  return nixWatchDirs(backends, "user", logger);
}

}  // namespace user

std::function<void()> PublishAction(std::shared_ptr<Publisher> publisher,
                                    std::function<platform::Result<std::vector<Source>>()> discover,
                                    std::shared_ptr<platform::Logger> logger) {
  return [publisher = std::move(publisher), discover = std::move(discover),
          logger = std::move(logger)] {
    // Exceptions from discovery or publishing are caught and logged, so none escapes the closure.
    try {
      auto sources = discover();
      // A discovery error skips this publish.
      if (!sources) {
        logger->Warn("desktop entry discovery failed", {Attr("error", sources.error())});
        return;
      }
      publisher->Publish(*sources);
    } catch (const std::exception& e) {
      logger->Warn("desktop entry publish failed",
                   {Attr("dir", publisher->ShareDir()), Attr("error", e.what())});
    }
  };
}

void StartWatch(const platform::Context& ctx, DirList dirs,
                std::shared_ptr<platform::Logger> logger, std::function<void()> action) {
  // The thread is detached and owns its own copies of ctx, the directory list, the logger and the
  // action, so it does not depend on the caller's objects staying alive.
  std::thread([ctx, dirs = std::move(dirs), logger = std::move(logger),
               action = std::move(action)]() mutable {
    platform::Status st = platform::Ok();
    try {
      st = Watch(ctx, std::move(dirs), logger, std::move(action));
    } catch (const std::exception& e) {
      st = Fail(e.what());
    }
    // Once ctx is done, a stop is expected and is not logged; an error or exception before then is
    // logged as a warning.
    if (!st && !ctx.Done()) logger->Warn("backend watch stopped", {Attr("error", st.error())});
  }).detach();
}

}  // namespace vendaro::xdg
