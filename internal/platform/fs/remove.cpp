#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/platform/fs/errno_error.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::platform::fs {
namespace {

Error RemoveError(const std::string& shown, int err) {
  return Wrap("remove " + shown, ErrnoError(err));
}

// Removes name below dirfd, depth levels below the start; `shown` is the path used in error
// texts. Goes on past a failing child so that as much as possible is removed, and reports the
// first failure.
Status RemoveTree(int dirfd, const std::string& name, const std::string& shown, int depth) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  const int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM) return Fail(RemoveError(shown, unlink_err));
  if (depth >= kMaxRemoveDepth) {
    // No level further down: an empty directory still goes.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
    if (errno != ENOTEMPTY && errno != EEXIST) return Fail(RemoveError(shown, errno));
    return Fail(Wrap("remove " + shown, Error("nested too deeply")));
  }
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return Ok();
    // Not a directory after all (ENOTDIR, ELOOP): the unlink error stands.
    return Fail(RemoveError(shown, errno == ENOTDIR || errno == ELOOP ? unlink_err : errno));
  }
  std::optional<Error> first;
  {
    DIR* dir = ::fdopendir(fd.Get());
    if (dir == nullptr) return Fail(RemoveError(shown, errno));
    const int dfd = fd.Release();  // owned by dir from here
    while (dirent* e = ::readdir(dir)) {
      const std::string child = e->d_name;
      if (child == "." || child == "..") continue;
      if (auto st = RemoveTree(dfd, child, shown + "/" + child, depth + 1); !st && !first)
        first = st.error();
    }
    ::closedir(dir);
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = RemoveError(shown, errno);
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return Ok();
    if (errno != ENOTDIR) err = errno;
  }
  return Fail(RemoveError(path, err));
}

Status RemoveIfExists(const std::string& path) {
  if (auto st = Remove(path); !st && !IsNotExist(st.error())) return st;
  return Ok();
}

Status RemoveAllAt(int dirfd, const std::string& name) { return RemoveTree(dirfd, name, name, 0); }

Status RemoveAll(const std::string& path) { return RemoveTree(AT_FDCWD, path, path, 0); }

}  // namespace vendaro::platform::fs
