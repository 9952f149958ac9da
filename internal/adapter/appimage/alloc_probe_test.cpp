/*
 * Replaces the program's global operator new and delete, so every allocation passes through
 * allocate and release. While an allocProbe is alive, each block's usable size is added to or
 * subtracted from a running total, and the highest value is kept. The counters are thread_local,
 * so other threads go uncounted.
 */
#include "internal/adapter/appimage/alloc_probe_test.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace vendaro::appimage::testing {
namespace {
thread_local bool counting = false;
thread_local int64_t held = 0;
thread_local int64_t most = 0;

void* allocate(size_t n) {
  // A zero-byte request asks malloc for one byte, so new still returns a distinct non-null
  // pointer.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    held += static_cast<int64_t>(malloc_usable_size(p));
    if (held > most) most = held;
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  // Freeing a block allocated before the probe started can push held below zero, and allocations
  // that only bring it back to zero do not raise most.
  if (counting) held -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

allocProbe::allocProbe() {
  held = 0;
  most = 0;
  counting = true;
}
allocProbe::~allocProbe() { counting = false; }
int64_t allocProbe::peak() const { return most; }

}  // namespace vendaro::appimage::testing

void* operator new(size_t n) { return vendaro::appimage::testing::allocate(n); }
void* operator new[](size_t n) { return vendaro::appimage::testing::allocate(n); }
void operator delete(void* p) noexcept { vendaro::appimage::testing::release(p); }
void operator delete[](void* p) noexcept { vendaro::appimage::testing::release(p); }
void operator delete(void* p, size_t) noexcept { vendaro::appimage::testing::release(p); }
void operator delete[](void* p, size_t) noexcept { vendaro::appimage::testing::release(p); }
