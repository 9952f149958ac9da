// Makes the files of the installed casks readable to every user, so that the desktop
// entries and icons published from them work for all of them.
#pragma once

#include <functional>
#include <string>

#include "internal/adapter/brew/layout.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::brew {

struct RelaxResult {
  int count = 0;            // files and directories whose mode was changed
  platform::Status status;  // the failure that ended the pass, if any
};

// How many directory levels below a version directory the pass goes down: the Homebrew user
// can nest directories as deep as they like, and nothing that deep is published.
inline constexpr int kMaxRelaxDepth = 64;

// Walks the newest version directory of every cask (itself included) without following
// symbolic links and adds read for others to every directory and regular file that the
// Homebrew user (the owner of the installation's prefix) owns, and execute for others to
// directories and owner-executable files; a changed entry keeps exactly those nine bits.
// Files with more than one name (hard links), files of other owners, devices, FIFOs and
// sockets are left as they are, and so are directories more than kMaxRelaxDepth levels below
// the version directory, with everything in them.
// Every directory on the way from the Homebrew user's home down is opened without following
// a link, so a link planted in the tree never leads the change elsewhere. A walk that meets a
// vanished entry moves on to the next cask; an entry below a version directory that became a
// link, or stopped being a directory, after it was looked at is passed over.
RelaxResult RelaxCaskPayloads(const Layout& layout = Layout());

// Told the path of each entry below a version directory once it has been looked at, before
// it is opened.
using Listed = std::function<void(const std::string& path)>;
// RelaxCaskPayloads, telling listed of each entry.
RelaxResult relaxCaskPayloads(const Layout& layout, const Listed& listed);

// The mode a payload entry gets: the old nine permission bits plus read for others, plus
// execute for others when it is a directory or its owner may execute it.
mode_t relaxedMode(mode_t mode);

}  // namespace vendaro::brew
