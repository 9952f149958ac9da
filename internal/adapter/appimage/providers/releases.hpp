// The release record that GitHub and the Gitea-style services share, as their JSON reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/json.hpp"

namespace vendaro::appimage::providers {

struct releaseAsset {
  std::string name;
  std::string browser_download_url;
  int64_t size = 0;
  std::string digest;  // GitHub only: "sha256:<hex>", may be absent
};

struct releaseRecord {
  std::string tag_name;
  std::string name;
  bool draft = false;
  bool prerelease = false;
  std::vector<releaseAsset> assets;
};

// Other members are ignored; missing ones stay empty.
platform::Status FromJson(const platform::Json& in, releaseAsset& a);
platform::Status FromJson(const platform::Json& in, releaseRecord& r);

// The names of a release's assets, in their order.
std::vector<std::string> assetNames(const releaseRecord& r);

}  // namespace vendaro::appimage::providers
