#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::platform::fs {

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; reads of a regular file
  // are not affected.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Fail(Wrap("read " + path, SysError("open", path, errno)));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0)
    return Fail(Wrap("read " + path, SysError("fstat", path, errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("read " + path, SysError("read", path, errno)));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - out.size()) {
      return Fail(Errorf("read {}: larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vendaro::platform::fs
