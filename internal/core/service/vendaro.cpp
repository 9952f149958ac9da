/*
 * Routes package requests from clients to the registered backends and queues the requests that
 * change the system as operations. Named backends sit in a registration-ordered list under mu_,
 * along with the identity resolver, the duplicates source and the query deadlines; the live
 * settings and their applier and validator sit under cfg_mu_. A change request first bounds its
 * package ids and picks a backend, either the one named, the first available one by priority rules
 * for installs, or the one whose installed list holds the id. start() then begins an operation in
 * ops_ and runs the body, which drops the cached installed lists when it ends. Reads such as
 * details and add-ons ask one backend under the query deadline, and AppImage requests reach the
 * "appimage" backend only through the optional interfaces it implements.
 */
#include "internal/core/service/vendaro.hpp"

#include <algorithm>
#include <mutex>

#include "internal/core/service/capabilities.hpp"
#include "internal/core/service/fanout.hpp"
#include "internal/platform/on_exit.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::service {

namespace {

// The name may be a caller's text: it comes back quoted and cut.
platform::Error Unavailable(const api::Backend& name) {
  // The text is the sentinel's own text plus the quoted, cut name. The sentinel stays wrapped
  // inside, so callers can still match ErrBackendUnavailable.
  return platform::WrapText(api::ErrBackendUnavailable().What() + ": " + platform::QuoteCut(name),
                            api::ErrBackendUnavailable());
}

// A package id from a caller, before it goes anywhere.
platform::Status checkPackageID(const std::string& id) {
  // The limit counts bytes and is inclusive: an id of exactly kMaxPackageIDBytes passes.
  if (id.size() <= kMaxPackageIDBytes) return platform::Ok();
  return platform::Fail(platform::Errorf("package id {} of {} bytes exceeds the limit of {} bytes",
                                         platform::QuoteCut(id), id.size(), kMaxPackageIDBytes));
}

}  // namespace

Vendaro::Vendaro(Key, api::Scope scope, std::shared_ptr<Operations> ops,
                 std::shared_ptr<PriorityProvider> priority,
                 std::shared_ptr<SettingsStore> settings, std::shared_ptr<platform::Logger> logger,
                 api::DaemonSettings cfg)
    : scope_(std::move(scope)),
      ops_(std::move(ops)),
      priority_(std::move(priority)),
      settings_(std::move(settings)),
      logger_(std::move(logger)),
      cfg_(std::move(cfg)) {}

// Built through make_shared so that a shared_ptr owns the facade, which the shared_from_this calls
// in start and single need.
std::shared_ptr<Vendaro> NewVendaro(api::Scope scope, std::shared_ptr<Operations> ops,
                                    std::shared_ptr<PriorityProvider> priority,
                                    std::shared_ptr<SettingsStore> settings,
                                    std::shared_ptr<platform::Logger> logger,
                                    api::DaemonSettings cfg) {
  return std::make_shared<Vendaro>(Vendaro::Key(), std::move(scope), std::move(ops),
                                   std::move(priority), std::move(settings), std::move(logger),
                                   std::move(cfg));
}

// Falls back to the process default logger when none was injected.
platform::Logger& Vendaro::log() const { return logger_ ? *logger_ : *platform::Logger::Default(); }

// ---- registry and hooks ----

void Vendaro::Register(const api::Backend& name, std::shared_ptr<port::Backend> backend) {
  // A name registered again replaces its backend in place and keeps its position. A new name goes
  // to the end, so the list keeps registration order.
  std::unique_lock lock(mu_);
  for (auto& entry : backends_) {
    if (entry.name == name) {
      entry.backend = std::move(backend);
      return;
    }
  }
  backends_.push_back({name, std::move(backend)});
}

platform::Result<std::shared_ptr<port::Backend>> Vendaro::get(const api::Backend& name) const {
  std::shared_lock lock(mu_);
  for (const auto& entry : backends_) {
    if (entry.name == name) return entry.backend;
  }
  return platform::Fail(Unavailable(name));
}

// Returns a copy, so callers can iterate and call into backends without holding mu_.
std::vector<namedBackend> Vendaro::all() const {
  std::shared_lock lock(mu_);
  return backends_;
}

std::vector<api::BackendInfo> Vendaro::infos(const platform::Context& ctx,
                                             const std::vector<namedBackend>& backends) const {
  auto outcomes = FanOut<api::BackendInfo>(
      ctx, {"backend info", deadline(false), &log()}, backends,
      [](const namedBackend& b, const platform::Context& c) -> platform::Result<api::BackendInfo> {
        return b.backend->Info(c);
      });
  std::vector<api::BackendInfo> out;
  out.reserve(backends.size());
  // The output follows the order of backends, one entry each, with answers matched by name.
  // resolveBackendForInstall relies on this to pair answers[i] with candidates[i].
  for (const auto& entry : backends) {
    auto o = std::find_if(outcomes.begin(), outcomes.end(),
                          [&](const auto& x) { return x.name == entry.name; });
    if (o != outcomes.end() && o->result) {
      out.push_back(std::move(*o->result));
      continue;
    }
    // A backend that failed or gave no answer still gets an entry, with only its name and this
    // facade's scope set.
    api::BackendInfo silent;
    silent.Backend = entry.name;
    silent.Scope = scope_;
    out.push_back(std::move(silent));
  }
  return out;
}

std::vector<namedBackend> Vendaro::discoverable() const {
  std::vector<api::Backend> disabled;
  {
    std::shared_lock lock(cfg_mu_);
    disabled = cfg_.Sources.Disabled.value_or(std::vector<api::Backend>{});
  }
  auto out = all();
  std::erase_if(out, [&](const namedBackend& entry) {
    return std::find(disabled.begin(), disabled.end(), entry.name) != disabled.end();
  });
  return out;
}

std::shared_ptr<port::IdentityResolver> Vendaro::identity() const {
  std::shared_lock lock(mu_);
  return identity_;
}

void Vendaro::SetIdentityResolver(std::shared_ptr<port::IdentityResolver> resolver) {
  std::unique_lock lock(mu_);
  identity_ = std::move(resolver);
}

void Vendaro::SetEntryDuplicates(DuplicatesSource source) {
  std::unique_lock lock(mu_);
  entry_duplicates_ = std::move(source);
}

void Vendaro::SetQueryDeadlines(QueryDeadlines deadlines) {
  std::unique_lock lock(mu_);
  deadlines_ = deadlines;
}

platform::Duration Vendaro::deadline(bool refresh) const {
  std::shared_lock lock(mu_);
  return refresh ? deadlines_.refresh : deadlines_.query;
}

void Vendaro::SetSettingsApplier(SettingsApplier applier) {
  std::unique_lock lock(cfg_mu_);
  apply_cfg_ = std::move(applier);
}

void Vendaro::SetSettingsValidator(SettingsValidator validator) {
  std::unique_lock lock(cfg_mu_);
  validate_cfg_ = std::move(validator);
}

bool Vendaro::UpdateInProgress() const { return ops_->HasActive(api::kOperationUpdate); }

// ---- backend choice ----

platform::Result<api::Backend> Vendaro::resolveBackendForInstall(const std::string& package_id,
                                                                 const api::Category& category) {
  // With no provider, an install must name its backend, and the error says so.
  if (!priority_) {
    return platform::Fail("install requires --source: no priority provider configured");
  }
  auto rules = priority_->Load();
  if (!rules) return platform::Fail(platform::Wrap("load priority", rules.error()));
  const auto order = rules->ResolveOrder(package_id, category);
  // If no rule matches this id and category, the caller must also name a backend.
  if (order.empty()) {
    return platform::Fail(
        platform::Errorf("install requires --source: no matching priority rule for {}",
                         platform::QuoteCut(package_id)));
  }
  std::vector<namedBackend> candidates;
  // Names from the rules that are not registered are skipped without error.
  for (const auto& name : order) {
    auto backend = get(name);
    if (!backend) continue;
    candidates.push_back({name, *backend});
  }
  // Availability is asked under a background context, not the caller's, so only the query deadline
  // inside infos bounds it.
  const auto answers = infos(platform::Context::Background(), candidates);
  // The first available backend in rule order wins. For example, with order {"nix", "flatpak"} and
  // nix unavailable, flatpak is chosen; if none is available, the error lists the whole order.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (answers[i].Available) return candidates[i].name;
  }
  return platform::Fail(
      platform::Errorf("install: no available backend matches priority for {} (order={})",
                       platform::QuoteCut(package_id), platform::ListText(order)));
}

platform::Result<api::Backend> Vendaro::resolveInstalled(const platform::Context& ctx,
                                                         const std::string& package_id) {
  // The first installed list with a package matching on ID or AppID decides, so listInstalledAll's
  // order settles an id held by two backends.
  for (const auto& list : listInstalledAll(ctx)) {
    for (const auto& pkg : list.packages) {
      if (pkg.ID == package_id || pkg.AppID == package_id) return list.name;
    }
  }
  return platform::Fail(api::PackageNotFound(package_id));
}

// ---- operations ----

platform::Result<std::string> Vendaro::start(const platform::Context& ctx,
                                             const api::OperationType& type,
                                             const std::string& package_id,
                                             const api::Backend& backend, Body body) {
  auto begun = ops_->Begin(ctx, type, package_id, backend, scope_);
  // A refused Begin is returned as it is, and no body runs.
  if (!begun) return begun;
  const std::string id = *begun;
  // Whatever the operation changed, search reads the installed lists anew after it.
  ops_->Run(ctx, id,
            [self = shared_from_this(), body = std::move(body), id](const platform::Context& c) {
              // The cache is dropped when the body leaves by any path: success, failure or
              // exception. The captured self keeps the facade alive while the body runs.
              platform::OnExit at_end{[&] { self->installed_.Invalidate(); }};
              return body(c, id);
            });
  return id;
}

void Vendaro::settleUpdates(const platform::Context& ctx,
                            const std::vector<namedBackend>& backends) const {
  auto outcomes = FanOut<std::vector<api::UpdateInfo>>(
      ctx, {"settle update scan", deadline(true), &log()}, backends,
      [](const namedBackend& b, const platform::Context& c) { return b.backend->CheckUpdates(c); });
  // Failures go only to an injected logger, at debug level. The scanned update lists themselves
  // are dropped.
  if (!logger_) return;
  for (const auto& o : outcomes) {
    if (!o.result) {
      logger_->Debug("settle update scan failed",
                     {{"backend", o.name}, {"error", o.result.error()}});
    }
  }
}

platform::Result<std::string> Vendaro::single(const platform::Context& ctx, const SingleOp& op,
                                              const std::string& package_id, api::Backend name) {
  // The id goes into the queued operation, the backend's command and its error text, which
  // the record keeps and the log shows: a caller's text is bounded before any of that.
  if (auto st = checkPackageID(package_id); !st) return platform::Fail(st.error());
  // With no backend named, an operation flagged by_priority picks one by priority rules; every
  // other single operation picks the backend whose installed list holds the id.
  if (name.empty()) {
    auto chosen = op.by_priority ? resolveBackendForInstall(package_id, "")
                                 : resolveInstalled(ctx, package_id);
    if (!chosen) return platform::Fail(chosen.error());
    name = *chosen;
  }
  auto backend = get(name);
  if (!backend) return platform::Fail(backend.error());
  return start(ctx, op.type, package_id, name,
               [self = shared_from_this(), backend = *backend, name, package_id, op](
                   const platform::Context& c, const std::string& id) -> platform::Status {
                 // op.call is a member pointer such as &port::Backend::Install, called on the
                 // backend found above.
                 auto st = ((*backend).*op.call)(c, id, package_id);
                 // The settle scan runs only when the call succeeded and op.settle is set, and it
                 // covers only this one backend.
                 if (st && op.settle) self->settleUpdates(c, {{name, backend}});
                 return st;
               });
}

platform::Result<std::string> Vendaro::Install(const platform::Context& ctx,
                                               const std::string& package_id,
                                               const api::Backend& backend) {
  return single(ctx, {api::kOperationInstall, &port::Backend::Install, true, false}, package_id,
                backend);
}

platform::Result<std::string> Vendaro::Uninstall(const platform::Context& ctx,
                                                 const std::string& package_id,
                                                 const api::Backend& backend) {
  return single(ctx, {api::kOperationUninstall, &port::Backend::Uninstall, false, false},
                package_id, backend);
}

// A reinstall is recorded as an install.
platform::Result<std::string> Vendaro::Reinstall(const platform::Context& ctx,
                                                 const std::string& package_id,
                                                 const api::Backend& backend) {
  return single(ctx, {api::kOperationInstall, &port::Backend::Reinstall, false, false}, package_id,
                backend);
}

platform::Result<std::string> Vendaro::ApplyUpdate(const platform::Context& ctx,
                                                   const std::string& package_id,
                                                   const api::Backend& backend) {
  return single(ctx, {api::kOperationUpdate, &port::Backend::ApplyUpdate, false, true}, package_id,
                backend);
}

platform::Result<std::string> Vendaro::batch(const platform::Context& ctx,
                                             const api::OperationType& type,
                                             const std::vector<std::string>& package_ids,
                                             const api::Backend& name, BatchCall batch_call,
                                             SingleCall single_call) {
  // Every check below runs before start, so a refused batch creates no operation record.
  if (package_ids.empty()) return platform::Fail("batch requires at least one package");
  // Each id of a batch without batch support is one tool run that nothing stops: both the
  // count and each id are bounded before any operation starts.
  if (package_ids.size() > kMaxBatchIDs) {
    return platform::Fail(platform::Errorf("batch of {} packages exceeds the limit of {}",
                                           package_ids.size(), kMaxBatchIDs));
  }
  for (const auto& id : package_ids) {
    if (auto st = checkPackageID(id); !st) return platform::Fail(st.error());
  }
  // Unlike single operations, a batch never picks a backend itself.
  if (name.empty()) {
    return platform::Fail(
        "batch requires an explicit source: cannot mix backends in one transaction");
  }
  auto backend = get(name);
  if (!backend) return platform::Fail(backend.error());
  // The operation records the ids joined with commas, so {"a", "b"} is recorded as "a, b".
  return start(ctx, type, platform::Join(package_ids, ", "), name,
               [backend = *backend, package_ids, batch_call, single_call](
                   const platform::Context& c, const std::string& id) -> platform::Status {
                 // A backend with batch support gets one call for all ids. Otherwise the ids go
                 // one at a time, in order, and the first failure ends the run, leaving the
                 // earlier ones done.
                 if (auto* b = dynamic_cast<port::BatchBackend*>(backend.get())) {
                   return (b->*batch_call)(c, id, package_ids);
                 }
                 for (const auto& pkg : package_ids) {
                   if (auto st = ((*backend).*single_call)(c, id, pkg); !st) return st;
                 }
                 return platform::Ok();
               });
}

platform::Result<std::string> Vendaro::InstallBatch(const platform::Context& ctx,
                                                    const std::vector<std::string>& package_ids,
                                                    const api::Backend& backend) {
  return batch(ctx, api::kOperationInstall, package_ids, backend, &port::BatchBackend::InstallBatch,
               &port::Backend::Install);
}

platform::Result<std::string> Vendaro::UninstallBatch(const platform::Context& ctx,
                                                      const std::vector<std::string>& package_ids,
                                                      const api::Backend& backend) {
  return batch(ctx, api::kOperationUninstall, package_ids, backend,
               &port::BatchBackend::UninstallBatch, &port::Backend::Uninstall);
}

platform::Result<std::string> Vendaro::ApplyUpdateBatch(const platform::Context& ctx,
                                                        const std::vector<std::string>& package_ids,
                                                        const api::Backend& backend) {
  return batch(ctx, api::kOperationUpdate, package_ids, backend,
               &port::BatchBackend::ApplyUpdateBatch, &port::Backend::ApplyUpdate);
}

platform::Result<std::string> Vendaro::InstallFlatpakref(const platform::Context& ctx,
                                                         const std::string& flatpakref) {
  // The size is checked before the text is parsed.
  if (flatpakref.size() > kMaxFlatpakrefBytes) {
    return platform::Fail(platform::Errorf("flatpakref of {} bytes exceeds the limit of {} bytes",
                                           flatpakref.size(), kMaxFlatpakrefBytes));
  }
  auto ref = api::ParseFlatpakRef(flatpakref);
  if (!ref) return platform::Fail(ref.error());
  auto backend = get("flatpak");
  if (!backend) return platform::Fail(backend.error());
  auto installer = std::dynamic_pointer_cast<port::RefInstaller>(*backend);
  // A registered flatpak backend without ref install support is refused here rather than queued.
  if (!installer) return platform::Fail("flatpak backend does not support ref install");
  // The record uses the parsed ref's Name as its package id, while the backend gets the whole
  // flatpakref text.
  return start(ctx, api::kOperationInstall, ref->Name, "flatpak",
               [installer, flatpakref](const platform::Context& c, const std::string& id) {
                 return installer->InstallFlatpakref(c, id, flatpakref);
               });
}

// ---- details and add-ons ----

std::optional<port::AppInfo> Vendaro::appInfo(const api::Backend& backend,
                                              const std::string& package_id,
                                              const std::string& name) const {
  auto resolver = identity();
  // Without an identity resolver, the package stays as the backend described it.
  if (!resolver) return std::nullopt;
  // Only id, name and backend are known here, so the group key is built from a bare package
  // holding just those.
  api::Package bare;
  bare.ID = package_id;
  bare.Name = name;
  bare.Backend = backend;
  return resolver->Describe(resolver->GroupKey(backend, package_id, canonicalSearchKey(bare)));
}

void Vendaro::describe(api::Package& pkg) const {
  if (auto info = appInfo(pkg.Backend, pkg.ID, pkg.Name)) overlayAppInfo(pkg, *info);
}

platform::Result<api::Package> Vendaro::GetDetails(const platform::Context& ctx,
                                                   const std::string& package_id,
                                                   const api::Backend& backend) {
  api::Backend name = backend;
  // With no backend named, the id must be in some installed list; otherwise the installed lookup's
  // PackageNotFound comes back.
  if (name.empty()) {
    auto chosen = resolveInstalled(ctx, package_id);
    if (!chosen) return platform::Fail(chosen.error());
    name = *chosen;
  }
  auto b = get(name);
  if (!b) return platform::Fail(b.error());
  auto pkg = AskOne<api::Package>(ctx, {"details", deadline(false), &log()}, {name, *b},
                                  [package_id](const namedBackend& nb, const platform::Context& c) {
                                    return nb.backend->GetDetails(c, package_id);
                                  });
  // A failed answer comes back without the identity overlay.
  if (!pkg) return pkg;
  describe(*pkg);
  return pkg;
}

port::ListResult<api::AddonSummary> Vendaro::ListAddons(const platform::Context& ctx,
                                                        const std::string& package_id,
                                                        const api::Backend& backend) {
  auto b = get(backend);
  // An unknown backend, or one that does not list add-ons, yields nullopt rather than an error;
  // only a failing ListAddons call is an error.
  if (!b) return std::nullopt;
  auto lister = std::dynamic_pointer_cast<AddonLister>(*b);
  if (!lister) return std::nullopt;
  auto addons = AskOne<std::vector<api::AddonSummary>>(
      ctx, {"add-ons", deadline(false), &log()}, {backend, *b},
      [lister, package_id](const namedBackend&, const platform::Context& c) {
        return lister->ListAddons(c, package_id);
      });
  if (!addons) return platform::Fail(addons.error());
  return std::move(*addons);
}

// ---- AppImage requests ----

platform::Status Vendaro::SetAppImageUpdateSource(const platform::Context& ctx,
                                                  const std::string& name,
                                                  const std::string& source) {
  // The appimage backend must be registered and must implement the needed interface. Each AppImage
  // request below checks both before calling it.
  auto b = get("appimage");
  if (!b) return platform::Fail(b.error());
  auto cfg = std::dynamic_pointer_cast<port::UpdateSourceConfigurer>(*b);
  if (!cfg) return platform::Fail("appimage backend does not support update source overrides");
  return cfg->SetUpdateSource(ctx, name, source);
}

platform::Status Vendaro::ClearAppImageUpdateSource(const platform::Context& ctx,
                                                    const std::string& name) {
  auto b = get("appimage");
  if (!b) return platform::Fail(b.error());
  auto cfg = std::dynamic_pointer_cast<port::UpdateSourceConfigurer>(*b);
  if (!cfg) return platform::Fail("appimage backend does not support update source overrides");
  return cfg->ClearUpdateSource(ctx, name);
}

port::ListResult<api::AppImageVersion> Vendaro::ListAppImageVersions(const platform::Context& ctx,
                                                                     const std::string& name) {
  auto b = get("appimage");
  if (!b) return platform::Fail(b.error());
  auto versioned = std::dynamic_pointer_cast<port::VersionedBackend>(*b);
  if (!versioned) return platform::Fail("appimage backend does not support versions");
  auto versions = versioned->ListVersions(ctx, name);
  if (!versions) return platform::Fail(versions.error());
  return std::move(*versions);
}

platform::Status Vendaro::RollbackAppImage(const platform::Context& ctx, const std::string& name,
                                           const std::string& version) {
  auto b = get("appimage");
  if (!b) return platform::Fail(b.error());
  auto versioned = std::dynamic_pointer_cast<port::VersionedBackend>(*b);
  if (!versioned) return platform::Fail("appimage backend does not support rollback");
  auto st = versioned->Rollback(ctx, name, version);
  // The cached installed lists are dropped whether or not the rollback succeeded.
  installed_.Invalidate();
  return st;
}

}  // namespace vendaro::service
