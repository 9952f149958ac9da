/*
 * Maps AppImageSettings to and from JSON through a single field table, so writing and reading use
 * the same keys. Every member is OmitEmpty, so a setting left at its default does not appear in
 * the output.
 */
#include "pkg/vendaroapi/appimage_settings.hpp"

#include "internal/platform/json_fields.hpp"

namespace vendaro::api {

namespace {

constexpr auto kAppImageSettings =
    platform::Fields(platform::OmitEmpty("storage_dir", &AppImageSettings::StorageDir),
                     platform::OmitEmpty("versions_kept", &AppImageSettings::VersionsKept),
                     platform::OmitEmpty("conflict", &AppImageSettings::Conflict));

}  // namespace

void WriteJson(platform::JsonWriter& w, const AppImageSettings& v) {
  platform::WriteFields(w, v, kAppImageSettings);
}

platform::Status FromJson(const platform::Json& in, AppImageSettings& v) {
  return platform::ReadFields(in, v, kAppImageSettings);
}

}  // namespace vendaro::api
