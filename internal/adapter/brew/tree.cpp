/*
 * Opens the Homebrew prefix in two steps: openPrefix opens the home directory by path, then
 * openDirAt opens ".linuxbrew" relative to that descriptor and reports errors under the prefix
 * path.
 */
#include "internal/adapter/brew/tree.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vendaro::brew {

using platform::Fail;
using platform::fs::UniqueFd;

platform::Status openDirAt(int at, const std::string& name, const std::string& shown,
                           UniqueFd& out) {
  // If the last component is a link, openat fails here instead of following it.
  out.Reset(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.Valid()) return Fail(platform::SysError("open", shown, errno));
  return platform::Ok();
}

platform::Status openPrefix(const Layout& layout, UniqueFd& out) {
  UniqueFd home(::open(layout.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home.Valid()) return Fail(platform::SysError("open", layout.home, errno));
  return openDirAt(home.Get(), ".linuxbrew", layout.Prefix(), out);
}

}  // namespace vendaro::brew
