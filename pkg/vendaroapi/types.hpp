// Text-valued names shared by every component. Values compare as exact bytes.
#pragma once

#include <string>

namespace vendaro::api {

// A package backend: "flatpak", "nix", "brew", "snap", "appimage".
using Backend = std::string;
// The key of a per-category priority rule: "gui", "cli", "android", "windows", ...
using Category = std::string;
// An installation scope: "system" or "user".
using Scope = std::string;
// The kind of a tracked operation.
using OperationType = std::string;
// The state of a tracked operation.
using OperationState = std::string;
// What the AppImage backend does with a package that is already installed; any other text,
// the empty text included, acts as "error".
using ConflictMode = std::string;

inline constexpr char kScopeSystem[] = "system";
inline constexpr char kScopeUser[] = "user";

inline constexpr char kOperationInstall[] = "install";
inline constexpr char kOperationUninstall[] = "uninstall";
inline constexpr char kOperationUpdate[] = "update";
inline constexpr char kOperationOSUpgrade[] = "os-upgrade";
inline constexpr char kOperationOSRollback[] = "os-rollback";
inline constexpr char kOperationOSSwitch[] = "os-switch";

inline constexpr char kStatePending[] = "pending";
inline constexpr char kStateRunning[] = "running";
inline constexpr char kStateCompleted[] = "completed";
inline constexpr char kStateFailed[] = "failed";

inline constexpr char kConflictError[] = "error";
inline constexpr char kConflictReplace[] = "replace";
inline constexpr char kConflictKeepBoth[] = "keep-both";

}  // namespace vendaro::api
