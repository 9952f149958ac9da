#include "internal/platform/limits.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "internal/platform/pool.hpp"
#include "internal/platform/timer.hpp"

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

namespace {

struct idleTrim {
  std::mutex mu;
  TimerQueue::Clock::time_point last{};  // the last large reply
  bool pending = false;                  // a timer is set
  std::atomic<bool> soon{false};         // TrimSoon asked for a trim at the next call's end
};

idleTrim& trimState() {
  static auto* state = new idleTrim();
  return *state;
}

void trimIfIdle() {
  auto& s = trimState();
  {
    std::lock_guard lock(s.mu);
    const auto due = s.last + kTrimIdle;
    if (TimerQueue::Clock::now() < due) {
      TimerQueue::Default().At(due, trimIfIdle);  // a large reply came meanwhile
      return;
    }
    s.pending = false;
  }
  // On the timer thread: it takes a few milliseconds for a heap of some hundred MB, once
  // after each busy spell. The workers a burst added hold freed blocks of their own, which
  // go back to the heap as they end.
  TaskPool::Default().EndIdleWorkers();
  s.soon = false;
  ::malloc_trim(0);
}

// Sets the idle timer from now (the caller holds s.mu).
void noteBusy(idleTrim& s) {
  s.last = TimerQueue::Clock::now();
  if (s.pending) return;
  s.pending = true;
  TimerQueue::Default().At(s.last + kTrimIdle, trimIfIdle);
}

}  // namespace

void TrimWhenIdle(size_t reply_bytes) {
  auto& s = trimState();
  if (s.soon.load(std::memory_order_relaxed) && s.soon.exchange(false)) ::malloc_trim(0);
  if (reply_bytes < kLargeReplyBytes) return;
  std::lock_guard lock(s.mu);
  noteBusy(s);
}

void TrimSoon() {
  auto& s = trimState();
  s.soon = true;
  std::lock_guard lock(s.mu);
  noteBusy(s);
}

namespace {

// Takes the pages that lie wholly inside each executable segment of one loaded object out of
// the page tables; a page shared with a neighbouring segment is left alone.
int releaseText(dl_phdr_info* info, size_t, void*) {
  // The main program has no name; the kernel's own object (the vDSO) has no path.
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' && info->dlpi_name[0] != '/') {
    return 0;
  }
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || (ph.p_flags & PF_W) != 0) continue;
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t from = (begin + page - 1) / page * page;
    const uintptr_t to = (begin + ph.p_memsz) / page * page;
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void ReleaseProgramText() {
  // The loader's lock is held while it walks: no object can be unloaded, and its range
  // mapped anew, meanwhile.
  (void)::dl_iterate_phdr(releaseText, nullptr);
}

}  // namespace vendaro::platform
