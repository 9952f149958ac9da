// The AppImageHub feed: fetched whole, its installable items stored in appimage_catalog in
// one transaction, recent unresolvable marks carried over.
#pragma once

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

// Fetches the feed (the AppImageHub feed when url is empty) and replaces the catalogue;
// the number of rows stored.
platform::Result<int> fetchAndStoreFeed(const platform::Context& ctx, storage::DB& db,
                                        const std::string& url);

}  // namespace vendaro::appimage
