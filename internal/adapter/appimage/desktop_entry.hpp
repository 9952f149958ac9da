// The desktop entry inside an AppImage: which file is taken, the keys read from it and its
// rewrite for the installed file.
#pragma once

#include <string>
#include <string_view>

#include "internal/adapter/appimage/tree.hpp"

namespace vendaro::appimage {

// The first *.desktop entry (not a directory) of the root, else of usr/share/applications,
// in name order; empty when there is none.
std::string findDesktopFile(const imageTree& tree);

// Icon= without a .png, .svg, .svgz or .xpm extension; empty without the key.
std::string desktopIconName(std::string_view entry);
// The first Name= (localised names do not count).
std::string desktopDisplayName(std::string_view entry);
// X-AppImage-Version= (even when empty), else the first non-empty Version=.
std::string desktopVersion(std::string_view entry);

// Exec and TryExec bound to the installed file, StartupWMClass added when missing.
std::string rewriteExec(std::string_view entry, const std::string& final_path,
                        const std::string& name);

}  // namespace vendaro::appimage
