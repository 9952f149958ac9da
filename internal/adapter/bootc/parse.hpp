// The status document of "bootc status --format=json" and its reduction to api::OSStatus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"
#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/os.hpp"

namespace vendaro::bootc {

// What "bootc status" and "bootc upgrade --check" print: three deployments of a few hundred
// bytes each, or a few lines. Their output is read within these bounds; the texts of an image
// (its version, its name) come from whoever built it.
inline constexpr platform::JsonBounds kStatusBounds = platform::BoundsOfText(1 << 20, 1000);

// Only the members read here; every other member of the document is ignored.
struct bootcImageRef {
  std::string image;      // "image"
  std::string transport;  // "transport": read, not used
};

struct bootcImage {
  bootcImageRef image;      // "image"
  std::string version;      // "version"
  std::string timestamp;    // "timestamp": kept as text
  std::string imageDigest;  // "imageDigest"
};

struct bootcCachedUpdate {
  std::string version;      // "version"
  std::string imageDigest;  // "imageDigest"
};

struct bootcDeployment {
  bootcImage image;                               // "image"
  std::optional<bootcCachedUpdate> cachedUpdate;  // "cachedUpdate"
  bool pinned = false;                            // "pinned"
};

struct bootcStatus {
  std::optional<bootcDeployment> booted;    // "status"."booted"
  std::optional<bootcDeployment> staged;    // "status"."staged"
  std::optional<bootcDeployment> rollback;  // "status"."rollback"
};

platform::Status FromJson(const platform::Json& in, bootcImageRef& v);
platform::Status FromJson(const platform::Json& in, bootcImage& v);
platform::Status FromJson(const platform::Json& in, bootcCachedUpdate& v);
platform::Status FromJson(const platform::Json& in, bootcDeployment& v);
platform::Status FromJson(const platform::Json& in, bootcStatus& v);

api::OSDeployment toDomain(const bootcDeployment& d, bool booted);

// The OS status of a status document: the three deployments, and an update when the booted
// deployment's cached update has a digest of its own. A document that does not decode gives
// "decode bootc status: <cause>".
platform::Result<api::OSStatus> parseStatus(std::string_view out);

}  // namespace vendaro::bootc
