#include "internal/adapter/appstream/reserved_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "internal/platform/fs/fs.hpp"

namespace vendaro::appstream {

using platform::Fail;
using platform::Result;

namespace {

// Pages are made usable at least this many bytes at a time, and at most the buffer's size
// again (up to kMaxStep) when it grows, so that a large buffer takes few calls.
constexpr size_t kMinStep = size_t{1} << 20;
constexpr size_t kMaxStep = size_t{4} << 20;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
size_t RoundUp(size_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }
char* PageDown(char* p) {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) / PageSize() * PageSize());
}
char* PageUp(char* p) { return reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(p))); }

// Makes the pages of a range present in one call, which costs far less than faulting them in
// one at a time as they are first written; where the kernel cannot, they fault as usual.
void Populate(char* from, size_t n) { (void)::madvise(from, n, MADV_POPULATE_WRITE); }

}  // namespace

Result<ReservedBuffer> ReservedBuffer::Reserve(size_t front, size_t capacity) {
  const size_t front_pages = RoundUp(front), length = front_pages + RoundUp(capacity);
  void* base =
      ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    return Fail(platform::SysError("reserve", fmt::format("{} bytes", length), errno));
  }
  ReservedBuffer b;
  b.base_ = static_cast<char*>(base);
  b.length_ = length;
  b.start_ = b.base_ + front_pages;
  b.front_ = front;
  b.capacity_ = capacity;
  return b;
}

ReservedBuffer& ReservedBuffer::operator=(ReservedBuffer&& other) noexcept {
  if (this == &other) return *this;
  if (base_ != nullptr) ::munmap(base_, length_);
  base_ = std::exchange(other.base_, nullptr);
  length_ = std::exchange(other.length_, 0);
  start_ = std::exchange(other.start_, nullptr);
  front_ = std::exchange(other.front_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  usable_ = std::exchange(other.usable_, 0);
  front_used_ = std::exchange(other.front_used_, 0);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

ReservedBuffer::~ReservedBuffer() {
  if (base_ != nullptr) ::munmap(base_, length_);
}

bool ReservedBuffer::Grow(size_t n) {
  if (n > capacity_ - size_) return false;
  const size_t need = size_ + n;
  const size_t step = std::clamp(usable_, kMinStep, kMaxStep);
  const size_t target = std::min(RoundUp(std::max(need, usable_ + step)), RoundUp(capacity_));
  // usable_ stays page-aligned below the capacity, so the new range begins on a page.
  char* const from = start_ + usable_;
  if (::mprotect(from, target - usable_, PROT_READ | PROT_WRITE) != 0) return false;
  Populate(from, target - usable_);
  usable_ = std::min(target, capacity_);
  return true;
}

char* ReservedBuffer::Front(size_t n) {
  if (n > front_) return nullptr;
  char* from = PageDown(start_ - n);
  const auto n_pages = static_cast<size_t>(start_ - from);
  if (n_pages != 0) {
    if (::mprotect(from, n_pages, PROT_READ | PROT_WRITE) != 0) return nullptr;
    Populate(from, n_pages);
  }
  front_used_ = n;
  return start_ - n;
}

void ReservedBuffer::Shrink() {
  if (base_ == nullptr) return;
  char* lo = PageDown(start_ - front_used_);
  char* hi = PageUp(start_ + size_);
  char* end = base_ + length_;
  if (lo > base_) ::munmap(base_, static_cast<size_t>(lo - base_));
  if (end > hi) ::munmap(hi, static_cast<size_t>(end - hi));
  base_ = hi > lo ? lo : nullptr;
  length_ = hi > lo ? static_cast<size_t>(hi - lo) : 0;
  front_ = front_used_;
  capacity_ = usable_ = size_;
}

}  // namespace vendaro::appstream
