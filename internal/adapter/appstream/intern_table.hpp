// The strings a block already holds, found by their bytes: an open-addressing table of
// (offset, length) pairs into the block's growing text area. A probe hashes the string_view
// it is given and compares in place, so it allocates nothing. The slots live in reserved
// memory, which the kernel gives in huge pages where it can: a table of a large catalogue
// is megabytes, each growth a fresh one.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/adapter/appstream/reserved_buffer.hpp"

namespace vendaro::appstream {

class InternTable {
 public:
  // The offset of s in text when it was added before.
  std::optional<uint32_t> Find(std::string_view text, std::string_view s) const {
    if (count_ == 0) return std::nullopt;
    const uint32_t h = Hash(s);
    for (size_t i = h & mask(); slots_[i].len != 0; i = (i + 1) & mask()) {
      const Slot& e = slots_[i];
      if (e.hash == h && e.len == s.size() && text.substr(e.off, e.len) == s) {
        return e.off;
      }
    }
    return std::nullopt;
  }

  // Records that the len bytes of text at off hold s (not empty, not yet in the table).
  // A string that finds no room is simply not found again.
  void Add(std::string_view s, uint32_t off) {
    if ((used_ + 1) * 4 > count_ * 3 && !Rebuild(count_ == 0 ? 1024 : count_ * 2, UINT32_MAX))
      return;
    Put({off, static_cast<uint32_t>(s.size()), Hash(s)});
    ++used_;
  }

  // Forgets every string at or past offset from (the text was cut back there).
  void ForgetFrom(uint32_t from) {
    if (!Rebuild(count_, from)) *this = InternTable();
  }

 private:
  struct Slot {
    uint32_t off = 0, len = 0, hash = 0;  // len 0: free
  };

  static uint32_t Hash(std::string_view s) {
    const size_t h = std::hash<std::string_view>{}(s);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  size_t mask() const { return count_ - 1; }
  void Put(const Slot& e) {
    size_t i = e.hash & mask();
    while (slots_[i].len != 0) i = (i + 1) & mask();
    slots_[i] = e;
  }
  // Moves the slots of strings before offset below into a new table of count slots.
  bool Rebuild(size_t count, uint32_t below) {
    if (count == 0) return true;
    auto mem = ReservedBuffer::Reserve(0, count * sizeof(Slot));
    if (!mem) return false;
    char* bytes = mem->Extend(count * sizeof(Slot));
    if (bytes == nullptr) return false;
    std::memset(bytes, 0, count * sizeof(Slot));
    const Slot* old = slots_;
    const size_t old_count = count_;
    ReservedBuffer keep = std::move(mem_);
    mem_ = std::move(*mem);
    slots_ = reinterpret_cast<Slot*>(bytes);
    count_ = count;
    used_ = 0;
    for (size_t i = 0; i < old_count; ++i) {
      if (old[i].len != 0 && old[i].off < below) {
        Put(old[i]);
        ++used_;
      }
    }
    return true;
  }

  ReservedBuffer mem_;
  Slot* slots_ = nullptr;  // count_ of them, a power of two, at most three quarters used
  size_t count_ = 0;
  size_t used_ = 0;
};

}  // namespace vendaro::appstream
