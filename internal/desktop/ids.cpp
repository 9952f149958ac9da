/*
 * Collects the file names ending in ".desktop" from the given directories, skipping directories
 * that cannot be opened and entries that are directories.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "internal/desktop/desktop.hpp"

namespace vendaro::desktop {

std::vector<std::string> IDsIn(const std::vector<std::string>& dirs) {
  std::vector<std::string> ids;
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.ends_with(".desktop")) continue;
      bool is_dir = e->d_type == DT_DIR;
      // When readdir cannot tell the type, fstatat on the entry without following links decides; a
      // failed stat keeps the name, and so does a symbolic link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir =
            ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) ids.emplace_back(name);
    }
    ::closedir(d);
  }
  // std::string orders by bytes; a name in several directories counts once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace vendaro::desktop
