/*
 * Fills the release and asset records from a release API's JSON, one member at a time. Each
 * FromJson stops at the first member whose read fails and returns that status. assetNames then
 * lists a record's asset names in asset order.
 */
#include "internal/adapter/appimage/providers/releases.hpp"

namespace vendaro::appimage::providers {

platform::Status FromJson(const platform::Json& in, releaseAsset& a) {
  if (auto st = platform::Get(in, "name", a.name); !st) return st;
  if (auto st = platform::Get(in, "browser_download_url", a.browser_download_url); !st) return st;
  if (auto st = platform::Get(in, "size", a.size); !st) return st;
  return platform::Get(in, "digest", a.digest);
}

platform::Status FromJson(const platform::Json& in, releaseRecord& r) {
  if (auto st = platform::Get(in, "tag_name", r.tag_name); !st) return st;
  if (auto st = platform::Get(in, "name", r.name); !st) return st;
  if (auto st = platform::Get(in, "draft", r.draft); !st) return st;
  if (auto st = platform::Get(in, "prerelease", r.prerelease); !st) return st;
  return platform::Get(in, "assets", r.assets);
}

// Names are pushed in the order of r.assets, so an index into this list is also an index into
// r.assets.
std::vector<std::string> assetNames(const releaseRecord& r) {
  std::vector<std::string> names;
  names.reserve(r.assets.size());
  for (const auto& a : r.assets) names.push_back(a.name);
  return names;
}

}  // namespace vendaro::appimage::providers
