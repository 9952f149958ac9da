#include "internal/platform/limits.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace vendaro::platform {

Result<uint64_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return Fail(SysError("getrlimit", "RLIMIT_NOFILE", errno));
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return Fail(SysError("setrlimit", "RLIMIT_NOFILE", errno));
    }
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace vendaro::platform
