/*
 * Scores, ranks and groups federated search hits. rankSearch normalises the query once, scores
 * every hit with searchScore, sorts stably and reorders the hits in place. groupSearch keys each
 * hit with canonicalSearchKey and lets an optional identity resolver drop, re-key or hide it. It
 * then turns each key's offers, ordered by backend rank and id, into one result that lists every
 * offer as a source, with catalogue data laid over it.
 */
#include "internal/core/service/search.hpp"

#include <algorithm>

#include "internal/platform/strings.hpp"

namespace vendaro::service {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void CutSuffix(std::string& s, std::string_view suffix) {
  if (EndsWith(s, suffix)) s.resize(s.size() - suffix.size());
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The key is the trimmed, lower-cased ID. When that is empty it is the lower-cased Name, which is
// not trimmed, so a snap named " Padded " keys as " padded ".
std::string canonicalSearchKey(const api::Package& pkg) {
  std::string key = platform::ToLower(platform::TrimSpace(pkg.ID));
  if (key.empty()) key = platform::ToLower(pkg.Name);
  if (pkg.Backend == "flatpak") {
    const auto dot = key.rfind('.');
    // Flatpak ids keep only the part after the last dot, so "org.example.Tool" gives "tool". An id
    // ending in a dot, such as "org.example.", is kept whole.
    if (dot != std::string::npos && dot + 1 < key.size()) key = key.substr(dot + 1);
  } else if (pkg.Backend == "nix") {
    constexpr std::string_view kPackages = "packages.";
    const auto at = key.find(kPackages);
    if (at != std::string::npos) {
      const std::string_view rest = std::string_view(key).substr(at + kPackages.size());
      // Only an output exactly "full" or "default" is replaced by the trimmed Name, so
      // "github:owner/repo#packages.default" named " Repo " keys as "repo". "flake#packages.other"
      // keeps the whole id.
      if (rest == "full" || rest == "default") {
        key = platform::ToLower(platform::TrimSpace(pkg.Name));
      }
    }
  }
  // Each suffix is cut at most once and in this order, so "foo-bin-unwrapped" becomes "foo" but
  // "foo-unwrapped-bin" only "foo-unwrapped".
  CutSuffix(key, "-unwrapped");
  CutSuffix(key, "-bin");
  return key;
}

// Adds weights: 1000 when name or id equals q, 500 for a prefix, 100 when the name contains q.
// Each term then adds 30 for the name, 20 for the id, 10 for the summary and 25 per keyword
// containing it. Example: q "editor", name "Editor", id "org.example.Editor" gives
// 1000+500+100+30+20 = 1650.
int searchScore(std::string_view q, const std::vector<std::string>& terms,
                const api::SearchResult& hit) {
  // An empty q is a prefix and substring of every string, so without this return every hit would
  // score 500 or more.
  if (q.empty()) return 0;
  const std::string name = platform::ToLower(hit.Name);
  const std::string id = platform::ToLower(hit.ID);
  const std::string summary = platform::ToLower(hit.Summary);
  int score = (name == q || id == q) ? 1000 : 0;
  if (StartsWith(name, q) || StartsWith(id, q)) score += 500;
  if (!name.empty() && Contains(name, q)) score += 100;
  std::vector<std::string> keywords;
  if (hit.AppStream) {
    keywords.reserve(hit.AppStream->Keywords.size());
    for (const auto& k : hit.AppStream->Keywords) keywords.push_back(platform::ToLower(k));
  }
  for (const auto& term : terms) {
    if (Contains(name, term)) score += 30;
    if (Contains(id, term)) score += 20;
    if (Contains(summary, term)) score += 10;
    for (const auto& k : keywords) {
      if (Contains(k, term)) score += 25;
    }
  }
  return score;
}

std::vector<api::SearchResult> rankSearch(std::vector<api::SearchResult> hits,
                                          std::string_view query, std::size_t limit) {
  if (hits.empty()) return hits;
  const std::string q = platform::ToLower(platform::TrimSpace(query));
  const std::vector<std::string> terms = platform::Fields(q);
  struct scored {
    std::size_t idx;
    int score;
  };
  std::vector<scored> order;
  order.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i)
    order.push_back({i, searchScore(q, terms, hits[i])});
  // Sorting by descending score with a stable sort keeps the input order among equal scores. A
  // blank query, where every score is 0, therefore returns the hits as given.
  std::stable_sort(order.begin(), order.end(),
                   [](const scored& a, const scored& b) { return a.score > b.score; });
  if (limit > 0 && limit < order.size()) order.resize(limit);
  // Put the kept hits in rank order in place: hits are large, so no second list is built.
  std::vector<std::size_t> where(hits.size()), at(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) where[i] = at[i] = i;  // hit -> slot, slot -> hit
  // Example: hits [A,B,C], kept indices [2,0]. Slot 0 wants C, at slot 2; the swap gives [C,B,A],
  // where[0]=2 and where[2]=0. Slot 1 wants A, now at where[0]=2; the swap gives [C,A,B], and the
  // resize leaves [C,A].
  for (std::size_t slot = 0; slot < order.size(); ++slot) {
    const std::size_t from = where[order[slot].idx];
    if (from == slot) continue;
    std::swap(hits[slot], hits[from]);
    // where must change first, since it reads at[slot] and at[from] before the next line swaps
    // them.
    std::swap(where[at[slot]], where[at[from]]);
    std::swap(at[slot], at[from]);
  }
  hits.resize(order.size());
  return hits;
}

void overlayAppInfo(api::Package& pkg, const port::AppInfo& info) {
  if (!info.Name.empty()) pkg.Name = info.Name;
  if (!info.Summary.empty()) pkg.Summary = info.Summary;
  if (pkg.Homepage.empty()) pkg.Homepage = info.Homepage;
  if (pkg.IconURL.empty() && pkg.IconURLs.empty() && StartsWith(info.IconURL, "https://")) {
    pkg.IconURL = info.IconURL;
  }
}

std::vector<api::SearchResult> groupSearch(std::vector<api::SearchResult> hits,
                                           const GroupingInputs& in) {
  const auto& identity = in.identity;
  std::unordered_map<std::string, std::vector<api::SearchResult*>> groups;
  std::vector<std::string> keys;
  for (auto& hit : hits) {
    if (identity && identity->Suppressed(hit.Backend, hit.ID)) continue;
    std::string key = canonicalSearchKey(hit);
    if (identity) key = identity->GroupKey(hit.Backend, hit.ID, key);
    // The map keeps no order, so keys records first-seen order, which becomes the result order.
    // The stored pointers aim into the by-value hits, which is never resized afterwards.
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) keys.push_back(key);
    it->second.push_back(&hit);
  }

  std::unordered_map<std::string_view, std::size_t> rank;
  for (std::size_t i = 0; i < in.order.size(); ++i) rank.try_emplace(in.order[i], i);
  const auto rank_of = [&](const std::string& backend) {
    auto it = rank.find(backend);
    // Backends missing from order all rank order.size()+1, after every listed one and tied with
    // each other. With an empty order every backend ties at 1, and the id rules decide.
    return it == rank.end() ? in.order.size() + 1 : it->second;
  };
  const auto installed = [&](const api::SearchResult& hit) {
    if (hit.Installed) return true;
    auto it = in.installed.find(hit.Backend);
    if (it == in.installed.end() || !it->second) return false;
    const InstalledSet& set = *it->second;
    return set.contains(hit.ID) || (!hit.AppID.empty() && set.contains(hit.AppID));
  };

  std::vector<api::SearchResult> results;
  results.reserve(keys.size());
  for (const auto& key : keys) {
    if (identity && identity->Hidden(key)) continue;
    auto& group = groups[key];
    std::stable_sort(group.begin(), group.end(),
                     [&](const api::SearchResult* a, const api::SearchResult* b) {
                       const auto ra = rank_of(a->Backend), rb = rank_of(b->Backend);
                       if (ra != rb) return ra < rb;
                       if (a->ID.size() != b->ID.size()) return a->ID.size() < b->ID.size();
                       return a->ID < b->ID;
                     });
    std::vector<api::SearchSource> sources;
    sources.reserve(group.size());
    bool any_installed = false;
    for (const auto* hit : group) {
      api::SearchSource src;
      src.Backend = hit->Backend;
      src.Ref = hit->ID;
      src.Version = hit->Version;
      src.Source = hit->Source;
      src.Installed = installed(*hit);
      any_installed = any_installed || src.Installed;
      sources.push_back(std::move(src));
    }
    // The first-ranked offer becomes the result. Moving it out is possible because every offer's
    // fields were already copied into sources above.
    api::SearchResult result = std::move(*group.front());  // the hits are ours
    result.Source = sources.front().Source;
    result.Sources = std::move(sources);
    // True when any offer is installed, even when the chosen first offer is not.
    result.Installed = any_installed;
    if (identity) {
      if (auto info = identity->Describe(key)) overlayAppInfo(result, *info);
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace vendaro::service
