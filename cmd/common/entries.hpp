// Where the AppImage applications of a scope export their desktop entries, icons and
// programs, for the desktop-entry publisher.
#pragma once

#include "internal/adapter/xdg/entries.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::cmd {

platform::Result<xdg::Exports> AppImageExports(const api::Scope& scope);

}  // namespace vendaro::cmd
