// The nixpkgs configuration file the backend manages, one per scope: licences accepted and
// the allow flags, pointed at by NIXPKGS_CONFIG in every nix command.
#pragma once

#include <string>

#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::nix {

inline constexpr char kConfigBanner[] =
    "# Managed by Velmora Vendaro. Manual edits will be overwritten.";

// "/etc/nixpkgs/config.nix" for the system scope; "nixpkgs/config.nix" under the user's
// configuration directory otherwise ("home dir: %w" when that cannot be found).
platform::Result<std::string> ConfigPath(const api::Scope& scope);

// Makes the file at ConfigPath(scope) match the policy.
platform::Status WriteConfig(const api::Scope& scope, const api::NixPolicy& policy);
// The same for an explicit path.
platform::Status WriteConfigAt(const std::string& path, const api::NixPolicy& policy);

// Removes the "config.nix.tmp" a write left when the daemon ended during it.
platform::Status RemoveConfigLeftover(const api::Scope& scope);

// The file's text for the policy.
std::string renderConfig(const api::NixPolicy& policy);

}  // namespace vendaro::nix
