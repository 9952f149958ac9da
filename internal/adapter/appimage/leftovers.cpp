/*
 * Removes staging files left in the AppImages directory by an interrupted install. The directory
 * is opened once without following a link, and every lookup and unlink afterwards is made relative
 * to that open descriptor rather than to the path.
 */
#include "internal/adapter/appimage/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "internal/adapter/appimage/paths.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::appimage {

int removeStaleStaging(const std::string& apps_dir) {
  constexpr std::string_view suffix = ".AppImage.tmp";
  platform::fs::UniqueFd dir(
      ::open(apps_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return 0;
  // fdopendir takes over the descriptor it is given, so it gets a dup. That way dir keeps its own
  // descriptor for fstatat and unlinkat, and closedir closes only the copy.
  DIR* d = ::fdopendir(::dup(dir.Get()));
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // For example, "Tool.AppImage.tmp" is checked as the install name "Tool". Names without the
    // suffix are skipped.
    if (!name.ends_with(suffix) || !validInstallName(name.substr(0, name.size() - suffix.size()))) {
      continue;
    }
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW, a link carrying a staging name is examined itself, fails S_ISREG
    // and stays.
    if (::fstatat(dir.Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir.Get(), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace vendaro::appimage
