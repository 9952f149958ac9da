#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::platform::fs {
namespace {

// Walks the open directory dirfd; prefix is its path relative to the start. Returns false
// in `go_on` once the visitor asked to stop.
Status WalkDir(int dirfd, const std::string& prefix, const std::string& shown,
               const std::function<bool(const WalkEntry&)>& visit, bool& go_on) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    ::close(dirfd);
    return Fail(SysError("open", shown, errno));
  }
  Status result = Ok();
  while (go_on) {
    // readdir leaves errno as it was at the end of the listing: whatever an earlier step of
    // this loop left there (an entry gone before its lstat) must not read as its failure.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) result = Fail(SysError("readdir", shown, errno));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry entry;
    entry.path = prefix.empty() ? name : prefix + "/" + name;
    if (::fstatat(::dirfd(dir), name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      result = Fail(SysError("lstat", shown + "/" + name, errno));
      break;
    }
    if (!visit(entry)) {
      go_on = false;
      break;
    }
    if (S_ISDIR(entry.st.st_mode)) {
      const int child =
          ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        result = Fail(SysError("open", shown + "/" + name, errno));
        break;
      }
      result = WalkDir(child, entry.path, shown + "/" + name, visit, go_on);
      if (!result) break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Status WalkAt(int dirfd, const std::string& name,
              const std::function<bool(const WalkEntry&)>& visit) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("open", name, errno));
  bool go_on = true;
  return WalkDir(fd.Release(), "", name, visit, go_on);
}

}  // namespace vendaro::platform::fs
