// A byte buffer that never moves: it reserves address space for its whole capacity up front
// and makes pages usable only as it grows, so an append never copies what the buffer holds
// and every page is touched once. Room can also be reserved in front of the start, for bytes
// that are known only at the end (a header and tables) and must precede the data in one
// contiguous block.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "internal/platform/error.hpp"

namespace vendaro::appstream {

class ReservedBuffer {
 public:
  // Reserves front bytes before the start and capacity bytes after it; fails when the
  // address space cannot be had.
  static platform::Result<ReservedBuffer> Reserve(size_t front, size_t capacity);

  ReservedBuffer() = default;
  ReservedBuffer(ReservedBuffer&& other) noexcept { *this = std::move(other); }
  ReservedBuffer& operator=(ReservedBuffer&& other) noexcept;
  ReservedBuffer(const ReservedBuffer&) = delete;
  ReservedBuffer& operator=(const ReservedBuffer&) = delete;
  ~ReservedBuffer();

  const char* data() const { return start_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {start_, size_}; }

  // Appends n bytes; false, with nothing appended, when they would pass the capacity or no
  // more pages can be made usable.
  bool Append(const void* bytes, size_t n) {
    char* at = Extend(n);
    if (at == nullptr) return false;
    if (n != 0) std::memcpy(at, bytes, n);
    return true;
  }
  // n more bytes at the end, as they are (zero where never written before), or nullptr as
  // Append fails.
  char* Extend(size_t n) {
    if (n > usable_ - size_ && !Grow(n)) return nullptr;
    char* at = start_ + size_;
    size_ += n;
    return at;
  }
  // Drops every byte from n on (n at most the size).
  void Truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  // The n bytes right in front of the start, made usable, or nullptr when n passes the room
  // reserved there.
  char* Front(size_t n);
  // Gives back the address space that neither the data nor the bytes in front of it (the last
  // Front) use; the buffer cannot grow afterwards.
  void Shrink();
  // Shrinks the buffer and makes what it holds read-only, so that nothing can change it
  // afterwards; false, with the bytes still writable, when the kernel refuses.
  bool Freeze();

 private:
  bool Grow(size_t n);

  char* base_ = nullptr;  // the reservation
  size_t length_ = 0;     // its length
  char* start_ = nullptr;
  size_t front_ = 0;     // room before start_
  size_t capacity_ = 0;  // room after start_
  size_t usable_ = 0;    // bytes after start_ that may be written
  size_t front_used_ = 0;
  size_t size_ = 0;
};

}  // namespace vendaro::appstream
