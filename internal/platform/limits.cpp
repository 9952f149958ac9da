#include "internal/platform/limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>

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

void LimitMallocArenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void TrimAfterReply(size_t reply_bytes) {
  if (reply_bytes < kLargeReplyBytes) return;
  using clock = std::chrono::steady_clock;
  static std::atomic<int64_t> last{0};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch())
          .count();
  int64_t seen = last.load();
  if (seen != 0 && now - seen < 1000) return;
  if (!last.compare_exchange_strong(seen, now)) return;  // another reply trims
  ::malloc_trim(0);
}

}  // namespace vendaro::platform
