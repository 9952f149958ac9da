#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::platform::fs {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(Wrap("read " + path, SysError("open", path, errno)));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("read " + path, SysError("read", path, errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vendaro::platform::fs
