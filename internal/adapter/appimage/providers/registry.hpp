// Finding an update provider: the providers in registry order, by name, or by the update
// information embedded in an AppImage. The list is built afresh for each lookup.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/adapter/appimage/providers/provider.hpp"

namespace vendaro::appimage::providers {

// static, github, gitlab, codeberg, forgejo, ftp, zsync.
std::vector<std::shared_ptr<const UpdateProvider>> All();

// The provider whose Name equals name exactly; "unknown update provider %q" otherwise.
platform::Result<std::shared_ptr<const UpdateProvider>> ByName(std::string_view name);

// The first provider whose non-empty EmbeddedPrefix begins the trimmed information, or
// nullptr.
std::shared_ptr<const UpdateProvider> ForEmbedded(std::string_view info);

}  // namespace vendaro::appimage::providers
