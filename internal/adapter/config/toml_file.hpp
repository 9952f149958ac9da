// Reading configuration files and laying the files of a scope over each other.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/adapter/config/toml_reader.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::config {

// The parsed file: "read %s: %w" (IsNotExist for a missing file) or "<verb> %s: %w".
platform::Result<TomlDoc> ReadTomlFile(const std::string& path, std::string_view verb);

// merge(system_path), then, for scope "user" only, merge(user_path). The first failure ends
// it: a broken system file keeps the user's file from being read.
platform::Status LayFiles(const api::Scope& scope, const std::string& system_path,
                          const platform::Result<std::string>& user_path,
                          const std::function<platform::Status(const std::string&)>& merge);

}  // namespace vendaro::config
