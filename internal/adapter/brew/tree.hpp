// Opening directories of the Homebrew tree. The tree belongs to the Homebrew user, so from
// the home directory down no link is followed: a link planted in it never leads a look or a
// change elsewhere.
#pragma once

#include <string>

#include "internal/adapter/brew/layout.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::brew {

// Opens the directory name of the open directory at without following a link; shown names
// it in the error.
platform::Status openDirAt(int at, const std::string& name, const std::string& shown,
                           platform::fs::UniqueFd& out);

// Opens the installation's prefix: the home directory as it stands, ".linuxbrew" in it
// without following a link.
platform::Status openPrefix(const Layout& layout, platform::fs::UniqueFd& out);

}  // namespace vendaro::brew
