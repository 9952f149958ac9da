#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include "internal/platform/fs/errno_error.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::platform::fs {
namespace {

// Writers of one path share its temporary file, so they take turns; paths are spread over
// a fixed set of locks.
std::mutex& PathLock(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

using Fill = std::function<Status(int fd, const std::string& tmp)>;

// Creates tmp afresh with exactly `mode` and fills it. A stale file of that name (left by an
// interrupted write, or planted as a link) is removed first, and O_EXCL|O_NOFOLLOW keep the
// open from reaching anything but a new file.
Status WriteTemp(const std::string& tmp, const Fill& fill, mode_t mode) {
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(SysError("open", tmp, errno));
  if (::fchmod(fd.Get(), mode) != 0) return Fail(SysError("chmod", tmp, errno));
  if (auto st = fill(fd.Get(), tmp); !st) return st;
  if (::fsync(fd.Get()) != 0) return Fail(SysError("sync", tmp, errno));
  if (::close(fd.Release()) != 0) return Fail(SysError("close", tmp, errno));
  return Ok();
}

void SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) ::fsync(fd.Get());
}

// Fills "<path>.tmp" and renames it over path; on failure the temporary file goes.
Status ReplaceAtomic(const std::string& path, const Fill& fill, mode_t mode) {
  const std::string tmp = path + ".tmp";
  std::lock_guard lock(PathLock(path));
  if (auto st = WriteTemp(tmp, fill, mode); !st) {
    ::unlink(tmp.c_str());
    return Fail(Wrap("write " + tmp, st.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap("rename " + tmp + " -> " + path, ErrnoError(err)));
  }
  SyncDir(Dir(path));
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return ReplaceAtomic(
      path, [data](int fd, const std::string& tmp) { return WriteAll(fd, data, tmp); }, mode);
}

Status CopyFileAtomic(const std::string& from, const std::string& path, mode_t mode) {
  // Chunk by chunk: a file of any size costs one buffer of memory.
  return ReplaceAtomic(
      path,
      [&](int fd, const std::string& tmp) {
        return ReadEach(from, 1 << 20,
                        [&](std::string_view chunk) { return WriteAll(fd, chunk, tmp); });
      },
      mode);
}

Status RemoveStaleTemp(const std::string& path) {
  const std::string tmp = path + ".tmp";
  std::lock_guard lock(PathLock(path));
  struct stat st {};
  int err = 0;
  if (::lstat(tmp.c_str(), &st) != 0) {
    err = errno;
  } else if (S_ISREG(st.st_mode) && ::unlink(tmp.c_str()) != 0) {
    err = errno;
  }
  if (err == 0 || err == ENOENT) return Ok();
  return Fail(Wrap("remove " + tmp, ErrnoError(err)));
}

}  // namespace vendaro::platform::fs
