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

// Pages are made usable a grain at a time: the size of a huge page, so that the kernel can
// back a grown range with one where it gives them (one fault, or one call, for 512 pages).
// A buffer grows by at least a grain and by at most its size again (up to kMaxStep), so that
// a large buffer takes few calls.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMaxStep = size_t{4} << 20;

size_t Grain() {
  static const size_t grain = std::max(kHugePage, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  return grain;
}
size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
char* RoundDown(char* p, size_t to) {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) / to * to);
}
char* RoundUp(char* p, size_t to) {
  return reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(p), to));
}

// Makes a range writable and its pages present in one call, which costs far less than
// faulting them in one at a time as they are first written; where the kernel cannot
// populate, they fault as usual.
bool Commit(char* from, size_t n) {
  if (::mprotect(from, n, PROT_READ | PROT_WRITE) != 0) return false;
  (void)::madvise(from, n, MADV_POPULATE_WRITE);
  return true;
}

}  // namespace

Result<ReservedBuffer> ReservedBuffer::Reserve(size_t front, size_t capacity) {
  const size_t grain = Grain();
  const size_t front_room = RoundUp(front, grain);
  // One grain more, to begin the buffer on a grain.
  const size_t length = front_room + RoundUp(capacity, grain) + grain;
  void* base =
      ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    return Fail(platform::SysError("reserve", fmt::format("{} bytes", length), errno));
  }
  (void)::madvise(base, length, MADV_HUGEPAGE);
  ReservedBuffer b;
  b.base_ = static_cast<char*>(base);
  b.length_ = length;
  b.start_ = RoundUp(b.base_, grain) + front_room;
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
  const size_t grain = Grain();
  const size_t need = size_ + n;
  const size_t step = std::clamp(usable_, grain, kMaxStep);
  const size_t target =
      std::min(RoundUp(std::max(need, usable_ + step), grain), RoundUp(capacity_, grain));
  // usable_ stays on a grain below the capacity, so the new range begins on one.
  if (!Commit(start_ + usable_, target - usable_)) return false;
  usable_ = std::min(target, capacity_);
  return true;
}

char* ReservedBuffer::Front(size_t n) {
  if (n > front_) return nullptr;
  char* from = RoundDown(start_ - n, Grain());
  if (start_ > from && !Commit(from, static_cast<size_t>(start_ - from))) return nullptr;
  front_used_ = n;
  return start_ - n;
}

void ReservedBuffer::Shrink() {
  if (base_ == nullptr) return;
  char* lo = RoundDown(start_ - front_used_, PageSize());
  char* hi = RoundUp(start_ + size_, PageSize());
  char* end = base_ + length_;
  if (lo > base_) ::munmap(base_, static_cast<size_t>(lo - base_));
  if (end > hi) ::munmap(hi, static_cast<size_t>(end - hi));
  base_ = hi > lo ? lo : nullptr;
  length_ = hi > lo ? static_cast<size_t>(hi - lo) : 0;
  front_ = front_used_;
  capacity_ = usable_ = size_;
}

bool ReservedBuffer::Freeze() {
  Shrink();
  return base_ == nullptr || ::mprotect(base_, length_, PROT_READ) == 0;
}

}  // namespace vendaro::appstream
