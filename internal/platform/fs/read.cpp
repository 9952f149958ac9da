/*
 * Reads regular files. OpenRegular opens read-only and non-blocking, then checks the open
 * descriptor with fstat. ReadEach hands fixed-size chunks to a callback, retries on EINTR, and
 * stops at the first failing callback. ReadFile gathers those chunks up to a byte limit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::platform::fs {

Result<UniqueFd> OpenRegular(const std::string& path, int flags) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; reads of a regular file
  // are not affected.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
  if (!fd.Valid()) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("fstat", path, errno));
  // The type check uses the descriptor, so it applies to the file actually opened and not to
  // whatever the path names later.
  if (!S_ISREG(st.st_mode)) return Fail(Error("not a regular file"));
  return fd;
}

Status ReadEach(const std::string& path, std::size_t chunk,
                const std::function<Status(std::string_view)>& each) {
  auto fd = OpenRegular(path);
  if (!fd) return Fail(Wrap("read " + path, fd.error()));
  std::vector<char> buf(chunk);
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("read " + path, SysError("read", path, errno)));
    }
    if (n == 0) return Ok();
    if (auto st = each({buf.data(), static_cast<size_t>(n)}); !st) return st;
  }
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  std::string out;
  auto st = ReadEach(path, 16384, [&](std::string_view chunk) -> Status {
    // Because out.size() never exceeds limit, this subtraction cannot wrap, and no sum can
    // overflow even at the largest limit.
    if (chunk.size() > limit - out.size()) {
      return Fail(Errorf("read {}: larger than {} bytes", path, limit));
    }
    out.append(chunk);
    return Ok();
  });
  // Both failure paths already carry the "read <path>" prefix.
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace vendaro::platform::fs
