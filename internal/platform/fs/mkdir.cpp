/*
 * Creates directories. MkdirAll recurses through MakeDirs up to the top-most missing parent,
 * creates each missing level on the way back down, and sets each new directory's mode exactly with
 * fchmod; existing directories are left alone. MkdirTemp makes a uniquely named directory with
 * mkdtemp under dir, or $TMPDIR, or /tmp.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/platform/fs/errno_error.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::platform::fs {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path after its parents; the failing component's error comes back.
Status MakeDirs(const std::string& path, mode_t mode) {
  if (IsDir(path)) return Ok();
  const std::string parent = Dir(path);
  // Recursion stops at "." and "/", and where Dir returns the path itself. Example: "a/b/c" goes
  // to "a/b", then "a", then stops at ".".
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = MakeDirs(parent, mode); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // A directory made by someone else between the IsDir check and mkdir counts as success.
    if (err == EEXIST && IsDir(path)) return Ok();
    return Fail(SysError("mkdir", path, err));
  }
  // The umask narrowed the mode given to mkdir; set it exactly on what was just created.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("open", path, errno));
  if (::fchmod(fd.Get(), mode) != 0) return Fail(SysError("chmod", path, errno));
  return Ok();
}

}  // namespace

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (auto st = MakeDirs(dir, mode); !st) return Fail(Wrap("mkdir " + dir, st.error()));
  return Ok();
}

}  // namespace vendaro::platform::fs

namespace vendaro::platform::fs {

Result<std::string> MkdirTemp(const std::string& dir, const std::string& prefix) {
  std::string base = dir;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  // mkdtemp replaces the six trailing X characters in place, so pattern becomes the created path.
  std::string pattern = Join(base, prefix + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Wrap("mkdir " + pattern, ErrnoError(errno)));
  }
  return pattern;
}

}  // namespace vendaro::platform::fs
