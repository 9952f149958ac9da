// OS-image deployments and the reduction of an image reference to its repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/json.hpp"
#include "internal/platform/json_writer.hpp"

namespace vendaro::api {

struct OSDeployment {
  std::string Image;      // "image", always written: the image reference
  std::string Version;    // "version"
  std::string Digest;     // "digest"
  std::string Timestamp;  // "timestamp"
  bool Booted = false;    // "booted"
  bool Pinned = false;    // "pinned"

  bool operator==(const OSDeployment&) const = default;
};

struct OSStatus {
  std::optional<OSDeployment> Booted;    // "booted", left out when absent
  std::optional<OSDeployment> Staged;    // "staged"
  std::optional<OSDeployment> Rollback;  // "rollback"
  bool UpdateAvailable = false;          // "update_available"
  std::string AvailableVersion;          // "available_version"

  bool operator==(const OSStatus&) const = default;
};

void WriteJson(platform::JsonWriter& w, const OSDeployment& v);
platform::Status FromJson(const platform::Json& in, OSDeployment& v);
void WriteJson(platform::JsonWriter& w, const OSStatus& v);
platform::Status FromJson(const platform::Json& in, OSStatus& v);

// The image reference without digest and tag: "org/image:stable" and "org/image@sha256:..."
// give "org/image"; "registry:5000/image" stays as it is.
std::string imageBase(std::string_view ref);

}  // namespace vendaro::api
