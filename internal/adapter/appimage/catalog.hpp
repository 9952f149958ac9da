// The AppImageHub feed: fetched whole, its installable items stored in appimage_catalog in
// one transaction, recent unresolvable marks carried over.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/adapter/storage/sqlite.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::appimage {

inline constexpr char kGitHubWeb[] = "https://github.com/";

struct feedLink {
  std::string type;
  std::string url;
};

struct pickedLinks {
  std::string download;
  std::string homepage;
  std::string repo;
};

pickedLinks pickLinks(const std::vector<feedLink>& links);

// Marks set after since, by catalogue id.
platform::Result<std::map<std::string, platform::Time>> unresolvableSince(storage::Tx& tx,
                                                                          platform::Time since);

// The largest feed body read, and the most items it may hold. The feed is held in memory
// while its items are decoded one at a time; the AppImageHub feed is a few megabytes of a few
// thousand items.
inline constexpr int64_t kFeedBodyLimit = int64_t{32} << 20;
inline constexpr size_t kFeedItemLimit = 100000;

// Fetches the feed (the AppImageHub feed when url is empty) and replaces the catalogue;
// the number of rows stored. A body longer than max_body fails the fetch.
platform::Result<int> fetchAndStoreFeed(const platform::Context& ctx, storage::DB& db,
                                        const std::string& url, int64_t max_body = kFeedBodyLimit);

}  // namespace vendaro::appimage
