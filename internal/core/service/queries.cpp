// Requests that ask every backend at once, update-all, repositories, operations and
// desktop-entry duplicates.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/core/service/capabilities.hpp"
#include "internal/core/service/fanout.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::service {

// Every registered backend is asked at once under the long deadline. A failing backend is logged
// at debug level and dropped, so the other backends' updates still come back. Each update then
// takes its catalogue name from appInfo, but only when one is found and it is non-empty.
port::ListResult<api::UpdateInfo> Vendaro::CheckUpdates(const platform::Context& ctx) {
  auto outcomes = FanOut<std::vector<api::UpdateInfo>>(
      ctx, {"update check", deadline(true), &log()}, all(),
      [](const namedBackend& b, const platform::Context& c) { return b.backend->CheckUpdates(c); });
  std::vector<api::UpdateInfo> updates;
  for (auto& o : outcomes) {
    if (!o.result) {
      log().Debug("update check failed", {{"backend", o.name}, {"error", o.result.error()}});
      continue;
    }
    for (auto& u : *o.result) updates.push_back(std::move(u));
  }
  // An empty merge is returned as an absent list, not as an empty vector.
  if (updates.empty()) return std::nullopt;
  for (auto& u : updates) {
    auto info = appInfo(u.Backend, u.PackageID, u.Name);
    if (info && !info->Name.empty()) u.Name = info->Name;
  }
  return updates;
}

std::vector<Vendaro::installedList> Vendaro::listInstalledAll(const platform::Context& ctx) const {
  return listInstalled(ctx, all());
}

// Backends are asked concurrently under the short deadline. Their outcomes are then matched back
// by name in the order of the given backends, so the result order does not depend on which answer
// arrived first.
std::vector<Vendaro::installedList> Vendaro::listInstalled(
    const platform::Context& ctx, const std::vector<namedBackend>& backends) const {
  auto outcomes = FanOut<std::vector<api::InstalledPackage>>(
      ctx, {"installed list", deadline(false), &log()}, backends,
      [](const namedBackend& b, const platform::Context& c) {
        return b.backend->ListInstalled(c);
      });
  std::vector<installedList> lists;
  for (const auto& entry : backends) {  // in registration order: the first holder wins
    auto o = std::find_if(outcomes.begin(), outcomes.end(),
                          [&](const auto& x) { return x.name == entry.name; });
    // A backend without a matching outcome is skipped without a log line.
    if (o == outcomes.end()) continue;
    if (!o->result) {
      log().Debug("installed list failed", {{"backend", o->name}, {"error", o->result.error()}});
      continue;
    }
    lists.push_back({o->name, std::move(*o->result)});
  }
  return lists;
}

// Per-backend lists are flattened into one. describe then fills in display details for each
// package from the resolver; in the tests this sets the name and icon. An empty result is returned
// as an absent list.
port::ListResult<api::InstalledPackage> Vendaro::ListInstalled(const platform::Context& ctx) {
  auto lists = listInstalledAll(ctx);
  std::size_t total = 0;
  for (const auto& list : lists) total += list.packages.size();
  std::vector<api::InstalledPackage> out;
  // The total is counted first so that this reserve is the only allocation.
  out.reserve(total);  // packages are large: moved once, not again as the list grows
  for (auto& list : lists) {
    for (auto& pkg : list.packages) out.push_back(std::move(pkg));
  }
  if (out.empty()) return std::nullopt;
  for (auto& pkg : out) describe(pkg);
  return out;
}

// Categories from all discoverable category-capable backends are merged by name, and each
// category's apps are de-duplicated in first-seen order. Count is the number of distinct apps; the
// backend's own count is ignored. Example: Game {a,b} plus Game {b,c} gives {a,b,c} with a count
// of 3. With no capable backends, the result is a present empty list.
port::ListResult<api::CategoryCount> Vendaro::ListCategories(const platform::Context& ctx) {
  struct apps {
    std::vector<std::string> order;
    std::unordered_set<std::string> seen;
  };
  std::unordered_map<std::string, apps> categories;
  std::vector<std::string> names;
  auto backends = discoverable();
  // Removing backends without CategoryLister here is what keeps the reference dynamic_cast below
  // from throwing bad_cast.
  std::erase_if(backends, [](const namedBackend& b) {
    return dynamic_cast<CategoryLister*>(b.backend.get()) == nullptr;
  });
  auto outcomes = FanOut<std::vector<api::CategoryCount>>(
      ctx, {"categories", deadline(false), &log()}, backends,
      [](const namedBackend& b, const platform::Context& c) {
        return dynamic_cast<CategoryLister&>(*b.backend).ListCategories(c);
      });
  // Apps keep the order of the backends' registration, whatever order the answers came in.
  for (const auto& entry : backends) {
    auto o = std::find_if(outcomes.begin(), outcomes.end(),
                          [&](const auto& x) { return x.name == entry.name; });
    if (o == outcomes.end()) continue;
    if (!o->result) {
      log().Debug("category list failed", {{"backend", entry.name}, {"error", o->result.error()}});
      continue;
    }
    for (const auto& c : *o->result) {
      // try_emplace creates an entry only the first time a name is seen, so names records each
      // category once, in first-seen order.
      auto [it, fresh] = categories.try_emplace(c.Name);
      if (fresh) names.push_back(c.Name);
      for (const auto& app : c.Apps) {
        if (it->second.seen.insert(app).second) it->second.order.push_back(app);
      }
    }
  }
  std::vector<api::CategoryCount> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    // The lookup always finds an existing entry, because every name in names was inserted by
    // try_emplace above.
    auto& c = categories[name];
    api::CategoryCount count;
    count.Name = name;
    count.Count = static_cast<int64_t>(c.order.size());
    // order is moved out only after its size has been taken for Count.
    count.Apps = std::move(c.order);
    out.push_back(std::move(count));
  }
  // Sorted by count, largest first, with ties broken by name ascending; for example Audio 1 comes
  // before Office 1, and Empty 0 comes last.
  std::sort(out.begin(), out.end(), [](const api::CategoryCount& a, const api::CategoryCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Name < b.Name;
  });
  return out;
}

port::ListResult<api::BackendInfo> Vendaro::ListBackends(const platform::Context& ctx) {
  std::vector<api::Backend> disabled;
  {
    // The disabled list is copied under a shared lock, so cfg_mu_ is not held while backends are
    // queried. When it is unset, nothing is marked disabled.
    std::shared_lock lock(cfg_mu_);
    disabled = cfg_.Sources.Disabled.value_or(std::vector<api::Backend>{});
  }
  const auto backends = all();
  std::vector<api::BackendInfo> out = infos(ctx, backends);
  // out[i] is paired with backends[i] by index, so infos must return one entry per backend in the
  // same order. The settings then override whatever Disabled value a backend reported.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& name = backends[i].name;
    out[i].Disabled = std::find(disabled.begin(), disabled.end(), name) != disabled.end();
  }
  return out;
}

port::ListResult<api::Repository> Vendaro::ListRepositories(const platform::Context& ctx,
                                                            const api::Backend& backend) {
  // An empty name is rejected before lookup with "backend required".
  if (backend.empty()) return platform::Fail("backend required");
  // get fails for a name that is not registered, and that error is returned unchanged.
  auto b = get(backend);
  if (!b) return platform::Fail(b.error());
  // Only the named backend is asked, under the short deadline, and its error passes through
  // without a backend prefix.
  auto repos = AskOne<std::vector<api::Repository>>(
      ctx, {"repositories", deadline(false), &log()}, {backend, *b},
      [](const namedBackend& nb, const platform::Context& c) {
        return nb.backend->ListRepositories(c);
      });
  if (!repos) return platform::Fail(repos.error());
  return std::move(*repos);
}

// On success this returns true. Name and url are captured by value for the backend call.
platform::Result<bool> Vendaro::AddRepository(const platform::Context& ctx,
                                              const api::Backend& backend, const std::string& name,
                                              const std::string& url) {
  auto b = get(backend);
  if (!b) return platform::Fail(b.error());
  // Adding a repository fetches from it, which may take as long as a refresh but not forever.
  auto st = AskOne<void>(ctx, {"add repository", deadline(true), &log()}, {backend, *b},
                         [name, url](const namedBackend& nb, const platform::Context& c) {
                           return nb.backend->AddRepository(c, name, url);
                         });
  if (!st) return platform::Fail(st.error());
  return true;
}

platform::Result<bool> Vendaro::RemoveRepository(const platform::Context& ctx,
                                                 const api::Backend& backend,
                                                 const std::string& name) {
  // This mirrors AddRepository: the long deadline applies, the backend's error is returned
  // unchanged, and success returns true.
  auto b = get(backend);
  if (!b) return platform::Fail(b.error());
  auto st = AskOne<void>(ctx, {"remove repository", deadline(true), &log()}, {backend, *b},
                         [name](const namedBackend& nb, const platform::Context& c) {
                           return nb.backend->RemoveRepository(c, name);
                         });
  if (!st) return platform::Fail(st.error());
  return true;
}

namespace {

// The first failure to arrive, with its backend's name in front. A backend whose tool or
// service is missing (ErrBackendUnavailable) has nothing to refresh or clean: not a failure.
platform::Status FirstFailure(const std::vector<Outcome<void>>& outcomes) {
  // This returns Ok when every outcome either succeeded or was unavailable, which includes an
  // empty list. The wrapped error reads like "c: disk full", yet platform::Is still matches the
  // original cause.
  for (const auto& o : outcomes) {
    if (o.result) continue;
    if (platform::Is(o.result.error(), api::ErrBackendUnavailable())) continue;
    return platform::Fail(platform::Wrap(o.name, o.result.error()));
  }
  return platform::Ok();
}

}  // namespace

platform::Status Vendaro::Refresh(const platform::Context& ctx) {
  // A refresh asked for while one runs waits for that one instead of starting another.
  return refresh_run_.Do(ctx, [&]() -> platform::Status {
    // Backends are refreshed first. The identity resolver is then refreshed under its own long
    // timeout; a resolver failure is only logged at warn level and never changes the returned
    // status.
    auto outcomes = FanOut<void>(
        ctx, {"refresh", deadline(true), &log()}, all(),
        [](const namedBackend& b, const platform::Context& c) { return b.backend->Refresh(c); });
    if (auto resolver = identity()) {
      auto [c, cancel] = platform::WithTimeout(ctx, deadline(true));
      auto st = Guarded([&] { return resolver->Refresh(c); });
      // cancel releases the resolver's timeout context as soon as its refresh returns.
      cancel();
      if (!st) log().Warn("catalog map refresh failed", {{"error", st.error()}});
    }
    return FirstFailure(outcomes);
  });
}

// This takes the same path as Refresh, but without run sharing and without a resolver refresh.
platform::Status Vendaro::Clean(const platform::Context& ctx) {
  // A garbage collection may run long, as a refresh does, but not forever.
  auto outcomes = FanOut<void>(
      ctx, {"clean", deadline(true), &log()}, all(),
      [](const namedBackend& b, const platform::Context& c) { return b.backend->Clean(c); });
  return FirstFailure(outcomes);
}

// Starts an "update" operation with an empty package and backend, then returns its id. The
// shared_from_this capture keeps the facade alive while the body runs after this call returns.
// Backends run together, and each one that is not unavailable reports progress 0 with "name:
// complete" or "name failed: error".
platform::Result<std::string> Vendaro::ApplyAllUpdates(const platform::Context& ctx) {
  return start(
      ctx, api::kOperationUpdate, "", "",
      [self = shared_from_this()](const platform::Context& c, const std::string& id) {
        const auto unavailable = [](const Outcome<void>& o) {
          return !o.result && platform::Is(o.result.error(), api::ErrBackendUnavailable());
        };
        auto outcomes = FanOut<void>(
            self->all(), [&](const namedBackend& b) { return b.backend->ApplyAllUpdates(c, id); },
            [&](const Outcome<void>& o) {
              if (unavailable(o)) return;
              self->ops_->Progress(id, 0,
                                   o.result ? o.name + ": complete"
                                            : o.name + " failed: " + o.result.error().What());
            });
        // Unavailable backends are removed before counting, so they count neither as successes nor
        // as failures.
        std::erase_if(outcomes, unavailable);
        std::size_t successes = 0;
        std::vector<std::string> failures;
        for (const auto& o : outcomes) {
          if (o.result) {
            ++successes;
          } else {
            failures.push_back(o.name + ": " + o.result.error().What());
          }
        }
        // Worked cases: if only failures remain, the operation fails with "all backends failed: b:
        // boom". A mix of results succeeds with a final 1.0 "partial: ..." status. No backends, or
        // only unavailable ones, succeeds with no status at all.
        if (successes == 0 && !failures.empty()) {
          return platform::Status(
              platform::Fail("all backends failed: " + platform::Join(failures, "; ")));
        }
        if (!failures.empty()) {
          self->ops_->Progress(id, 1.0, "partial: " + platform::Join(failures, "; "));
        }
        // The settle step runs over all backends, not only the successful ones, and only when at
        // least one backend succeeded.
        if (successes > 0) self->settleUpdates(c, self->all());
        return platform::Ok();
      });
}

port::ListResult<api::Operation> Vendaro::ListActiveOperations(const platform::Context&) {
  return ops_->ListActive();
}

// The source is copied under the shared lock and called after the lock is released, so the lock is
// not held while it runs. Without a source the list is absent; otherwise the source's own optional
// is returned as is.
port::ListResult<api::EntryDuplicate> Vendaro::ListEntryDuplicates(const platform::Context&) {
  DuplicatesSource source;
  {
    std::shared_lock lock(mu_);
    source = entry_duplicates_;
  }
  if (!source) return std::nullopt;
  return source();
}

}  // namespace vendaro::service
