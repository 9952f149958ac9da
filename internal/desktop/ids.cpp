#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "internal/desktop/desktop.hpp"

namespace vendaro::desktop {

std::vector<std::string> IDsIn(const std::vector<std::string>& dirs) {
  std::set<std::string> ids;  // std::string orders by bytes
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!name.ends_with(".desktop")) continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir =
            ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) ids.insert(name);
    }
    ::closedir(d);
  }
  return {ids.begin(), ids.end()};
}

}  // namespace vendaro::desktop
