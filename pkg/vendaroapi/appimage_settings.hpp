// Settings of the AppImage backend (file keys use underscores, like the JSON keys).
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/json.hpp"
#include "internal/platform/json_writer.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::api {

// Every member is left out of JSON when empty.
struct AppImageSettings {
  std::string StorageDir;    // "storage_dir": empty for the backend's own default
  int64_t VersionsKept = 0;  // "versions_kept"
  ConflictMode Conflict;     // "conflict"

  bool operator==(const AppImageSettings&) const = default;
};

void WriteJson(platform::JsonWriter& w, const AppImageSettings& v);
platform::Status FromJson(const platform::Json& in, AppImageSettings& v);

}  // namespace vendaro::api
