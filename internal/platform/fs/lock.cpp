/*
 * Takes an exclusive, non-blocking flock on a file, creating it with mode 0600 and refusing to
 * open through a symlink; the caller owns the returned descriptor, and the lock lasts until that
 * descriptor is closed.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::platform::fs {

Result<int> LockFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SysError("lock", path, errno));
  // Only EINTR retries; a lock held elsewhere fails at once with EWOULDBLOCK.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return Fail(SysError("lock", path, errno));
  }
  return fd.Release();
}

}  // namespace vendaro::platform::fs
