// The AppImage settings file ("appimage.toml"): three top-level keys, read only.
#pragma once

#include <string>

#include "internal/adapter/config/loaded.hpp"
#include "internal/adapter/config/paths.hpp"
#include "pkg/vendaroapi/appimage_settings.hpp"

namespace vendaro::config {

// storage_dir empty, versions_kept 2, conflict "error", then the system file and (scope
// "user") the user's file; failures as for the daemon settings.
Loaded<api::AppImageSettings> LoadAppImageSettings(const api::Scope& scope, const Dirs& dirs = {});

platform::Status mergeAppImageFile(const std::string& path, api::AppImageSettings& record);

}  // namespace vendaro::config
