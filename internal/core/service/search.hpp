// Federated search helpers: the identity key of a package, relevance ranking and the grouping
// of one application's offers from several backends into one result.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/port/port.hpp"
#include "pkg/vendaroapi/vendaroapi.hpp"

namespace vendaro::service {

// The hits each backend contributes to a search, its best by rankSearch.
inline constexpr std::size_t kSearchHitsPerBackend = 50;

// The identity key from which offers of one application are grouped.
std::string canonicalSearchKey(const api::Package& pkg);

// Relevance of one hit; q is the trimmed lower-case query and terms its words.
int searchScore(std::string_view q, const std::vector<std::string>& terms,
                const api::SearchResult& hit);

// The hits sorted stably by score, best first, cut to limit when limit is positive.
std::vector<api::SearchResult> rankSearch(std::vector<api::SearchResult> hits,
                                          std::string_view query, std::size_t limit);

// The package ids (and differing app ids) one backend lists as installed.
using InstalledSet = std::unordered_set<std::string>;
// Backend name -> its installed set, shared with the facade's cache of them.
using InstalledRefs = std::unordered_map<std::string, std::shared_ptr<const InstalledSet>>;

// What one grouping needs, gathered before it starts.
struct GroupingInputs {
  std::vector<std::string> order;  // default backend order, best first
  InstalledRefs installed;
  std::shared_ptr<port::IdentityResolver> identity;  // may be null
};

// Groups hits by identity key in first-seen order; each group becomes one result whose sources
// are sorted by backend order, then shorter id, then id.
std::vector<api::SearchResult> groupSearch(std::vector<api::SearchResult> hits,
                                           const GroupingInputs& in);

// Lays catalogue data over a package: name and summary replace, homepage fills a gap, an
// https icon is taken only by a package without any icon.
void overlayAppInfo(api::Package& pkg, const port::AppInfo& info);

}  // namespace vendaro::service
