// Where the AppImage applications of a scope export their desktop entries, icons and
// programs, for the desktop-entry publisher.
#pragma once

#include "internal/adapter/config/paths.hpp"
#include "internal/adapter/xdg/entries.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::cmd {

// The exports tree under the scope's configured storage directory (the AppImage settings),
// else under its default AppImages directory.
platform::Result<xdg::Exports> AppImageExports(const api::Scope& scope);
platform::Result<xdg::Exports> AppImageExportsWith(const api::Scope& scope,
                                                   const config::Dirs& dirs);

}  // namespace vendaro::cmd
