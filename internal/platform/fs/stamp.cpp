/*
 * Builds a string that changes when a file changes: the resolved path if asked for, then inode,
 * size, and modification and change times in nanoseconds, all from lstat. A missing path or
 * component gives "absent" rather than an error.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/platform/fs/errno_error.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::platform::fs {

Result<std::string> ChangeStamp(const std::string& path, bool resolve) {
  std::string target = path;
  if (resolve) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) return std::string("absent");
      return Fail(Wrap("realpath " + path, ErrnoError(errno)));
    }
    target = real;
    std::free(real);
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string("absent");
    return Fail(Wrap("lstat " + target, ErrnoError(errno)));
  }
  // Without resolve, the path field is empty and lstat describes a final link itself, not its
  // target.
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", resolve ? target : "", st.st_ino, st.st_size,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace vendaro::platform::fs
