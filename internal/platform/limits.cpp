#include "internal/platform/limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
  TaskPool::Calls().EndIdleWorkers();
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

}  // namespace vendaro::platform
