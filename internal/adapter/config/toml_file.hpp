// Reading configuration files and laying the files of a scope over each other.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/adapter/config/toml_reader.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::config {

// The most a settings file may hold; ReadTomlFile reads no more, WriteTomlFile writes no more.
inline constexpr std::size_t kSettingsFileLimit = 1 << 20;

// The parsed file: "read %s: %w" (IsNotExist for a missing file) or "<verb> %s: %w".
platform::Result<TomlDoc> ReadTomlFile(const std::string& path, std::string_view verb);

// Writes text to path (atomically, with mode), so that it always loads again: a text over
// kSettingsFileLimit is refused before anything is written ("write %s: settings are %d
// bytes, more than %d").
platform::Status WriteTomlFile(const std::string& path, const std::string& text, unsigned mode);

// merge(system_path), then, for scope "user" only, merge(user_path). The first failure ends
// it: a broken system file keeps the user's file from being read.
platform::Status LayFiles(const api::Scope& scope, const std::string& system_path,
                          const platform::Result<std::string>& user_path,
                          const std::function<platform::Status(const std::string&)>& merge);

}  // namespace vendaro::config
