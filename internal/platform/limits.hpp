// Process resource limits and the heap's hold on memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/platform/error.hpp"

namespace vendaro::platform {

// Raises the soft limit of open descriptors to the hard limit and returns the new soft limit.
// A daemon with many transfers and child processes at once needs more than the usual 1,024.
Result<uint64_t> RaiseDescriptorLimit();

// glibc gives each new thread an arena of its own, up to eight per core; what a burst of
// queries frees then stays spread over all of them. A daemon caps them at start.
inline constexpr int kMallocArenas = 2;
void LimitMallocArenas(int arenas = kMallocArenas);

// Replies of at least this size leave enough freed memory behind to be worth trimming.
inline constexpr size_t kLargeReplyBytes = 1 << 20;
// How long the daemon stays without a large reply before the heap is trimmed.
inline constexpr std::chrono::milliseconds kTrimIdle{5000};
// Notes the end of a call whose reply of reply_bytes is gone now. Once no large reply has
// been sent for kTrimIdle, the pool's idle workers above its floor end and the heap's free
// pages go back to the system, once: a trim after every reply would make the next call fault
// every page back in.
void TrimWhenIdle(size_t reply_bytes);
// Asks for one trim at the end of the next call to end (the one under way, when it is alone),
// once what it made is gone: for work that leaves much freed memory behind at once (a
// catalogue load), whose caller's reply would otherwise keep it for kTrimIdle. When no call
// ends, the trim comes once the daemon has been idle for kTrimIdle.
void TrimSoon();

}  // namespace vendaro::platform
