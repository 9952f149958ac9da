// Federated search: every enabled backend at once, ranked, then grouped by application.
#include "internal/core/service/capabilities.hpp"
#include "internal/core/service/fanout.hpp"
#include "internal/core/service/search.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/pool.hpp"

namespace vendaro::service {

namespace {

// Hits of one backend and of a whole search, before grouping.
constexpr std::size_t kHitsPerBackend = kSearchHitsPerBackend;
constexpr std::size_t kHitsPerSearch = 200;

}  // namespace

port::ListResult<api::SearchResult> Vendaro::Search(const platform::Context& ctx,
                                                    const std::string& query) {
  platform::Beside kept_sets([&] { (void)installedRefs(ctx, /*stamped=*/true); });
  auto outcomes = FanOut<std::vector<api::SearchResult>>(
      ctx, {"search", deadline(false), &log()}, discoverable(),
      [query](const namedBackend& b,
              const platform::Context& c) -> platform::Result<std::vector<api::SearchResult>> {
        auto hits = b.backend->Search(c, query);
        if (!hits) return hits;
        return rankSearch(std::move(*hits), query, kHitsPerBackend);
      });
  std::vector<api::SearchResult> hits;
  hits.reserve(outcomes.size() * kHitsPerBackend);
  for (auto& o : outcomes) {
    if (!o.result) {
      log().Debug("backend search failed", {{"backend", o.name}, {"error", o.result.error()}});
      continue;
    }
    for (auto& hit : *o.result) hits.push_back(std::move(hit));
  }
  kept_sets.Wait();
  return dedupSearch(ctx, rankSearch(std::move(hits), query, kHitsPerSearch));
}

port::ListResult<api::SearchResult> Vendaro::SearchByCategory(const platform::Context& ctx,
                                                              const std::string& category) {
  auto backends = discoverable();
  std::erase_if(backends, [](const namedBackend& b) {
    return dynamic_cast<CategorySearcher*>(b.backend.get()) == nullptr;
  });
  platform::Beside kept_sets([&] { (void)installedRefs(ctx, /*stamped=*/true); });
  auto outcomes = FanOut<std::vector<api::SearchResult>>(
      ctx, {"category search", deadline(false), &log()}, backends,
      [category](const namedBackend& b, const platform::Context& c) {
        return dynamic_cast<CategorySearcher&>(*b.backend).SearchByCategory(c, category);
      });
  std::size_t total = 0;
  for (const auto& o : outcomes) total += o.result ? o.result->size() : 0;
  std::vector<api::SearchResult> hits;
  for (auto& o : outcomes) {
    if (!o.result) {
      log().Debug("category search failed", {{"backend", o.name}, {"error", o.result.error()}});
      continue;
    }
    if (hits.empty() && o.result->capacity() >= total) {
      // The first backend's hits are taken whole, not moved one by one into a new list.
      hits = std::move(*o.result);
      continue;
    }
    hits.reserve(total);
    for (auto& hit : *o.result) hits.push_back(std::move(hit));
  }
  kept_sets.Wait();
  return dedupSearch(ctx, std::move(hits));
}

std::optional<std::vector<api::SearchResult>> Vendaro::dedupSearch(
    const platform::Context& ctx, std::vector<api::SearchResult> hits) const {
  if (hits.empty()) return std::nullopt;
  GroupingInputs in;
  in.order = backendPriorityOrder();
  in.installed = installedRefs(ctx);
  in.identity = identity();
  return groupSearch(std::move(hits), in);
}

InstalledRefs Vendaro::installedRefs(const platform::Context& ctx, bool stamped) const {
  InstalledRefs refs;
  // The generation is read before any stamp or list: an operation that ends after it makes
  // what is read now stale, and it is then not kept.
  const uint64_t generation = installed_.Generation();
  std::vector<namedBackend> to_list;
  std::unordered_map<std::string, std::string> stamps;
  for (const auto& b : all()) {
    if (auto* watcher = dynamic_cast<InstallationWatcher*>(b.backend.get())) {
      if (auto stamp = watcher->InstallationStamp()) {
        if (auto kept = installed_.Get(b.name, *stamp)) {
          if (*kept) refs[b.name] = std::move(*kept);  // a kept failure leaves it out
          continue;
        }
        stamps[b.name] = std::move(*stamp);
        to_list.push_back(b);
        continue;
      }
    }
    if (!stamped) to_list.push_back(b);
  }
  if (to_list.empty()) return refs;
  // Only the ids count: a backend that can list them alone is spared describing each entry.
  auto outcomes = FanOut<std::vector<std::string>>(
      ctx, {"installed list", deadline(false), &log()}, to_list,
      [](const namedBackend& b,
         const platform::Context& c) -> platform::Result<std::vector<std::string>> {
        if (auto* lister = dynamic_cast<InstalledIDLister*>(b.backend.get())) {
          return lister->ListInstalledIDs(c);
        }
        auto pkgs = b.backend->ListInstalled(c);
        if (!pkgs) return platform::Fail(pkgs.error());
        std::vector<std::string> ids;
        ids.reserve(pkgs->size());
        for (auto& pkg : *pkgs) {
          if (!pkg.AppID.empty() && pkg.AppID != pkg.ID) ids.push_back(std::move(pkg.AppID));
          ids.push_back(std::move(pkg.ID));
        }
        return ids;
      });
  for (auto& o : outcomes) {
    if (!o.result) {
      log().Debug("installed list failed", {{"backend", o.name}, {"error", o.result.error()}});
      continue;
    }
    auto set = std::make_shared<InstalledSet>(std::make_move_iterator(o.result->begin()),
                                              std::make_move_iterator(o.result->end()));
    if (auto stamp = stamps.find(o.name); stamp != stamps.end()) {
      installed_.Put(o.name, stamp->second, generation, set);
    }
    refs[o.name] = std::move(set);
  }
  // A backend left without a set failed or did not answer: that is kept too, for a while,
  // unless the caller's own context ended the listing.
  if (ctx.Done()) return refs;
  for (const auto& [name, stamp] : stamps) {
    if (!refs.contains(name)) installed_.Put(name, stamp, generation, nullptr);
  }
  return refs;
}

std::vector<api::Backend> Vendaro::backendPriorityOrder() const {
  if (!priority_) return {};
  auto rules = priority_->Load();
  if (!rules) return {};
  return rules->Default.Order;
}

}  // namespace vendaro::service
