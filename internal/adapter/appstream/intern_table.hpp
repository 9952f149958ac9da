// The strings a block already holds, found by their bytes: an open-addressing table of
// (offset, length) pairs into the block's growing text area. A probe hashes the string_view
// it is given and compares in place, so it allocates nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro::appstream {

class InternTable {
 public:
  // The offset of s in text when it was added before.
  std::optional<uint32_t> Find(std::string_view text, std::string_view s) const {
    if (slots_.empty()) return std::nullopt;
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
  void Add(std::string_view s, uint32_t off) {
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    Put({off, static_cast<uint32_t>(s.size()), Hash(s)});
    ++used_;
  }

  // Forgets every string at or past offset from (the text was cut back there).
  void ForgetFrom(uint32_t from) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size(), Slot{});
    used_ = 0;
    for (const Slot& e : old) {
      if (e.len != 0 && e.off < from) {
        Put(e);
        ++used_;
      }
    }
  }

 private:
  struct Slot {
    uint32_t off = 0, len = 0, hash = 0;  // len 0: free
  };

  static uint32_t Hash(std::string_view s) {
    const size_t h = std::hash<std::string_view>{}(s);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  size_t mask() const { return slots_.size() - 1; }
  void Put(const Slot& e) {
    size_t i = e.hash & mask();
    while (slots_[i].len != 0) i = (i + 1) & mask();
    slots_[i] = e;
  }
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    for (const Slot& e : old) {
      if (e.len != 0) Put(e);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most three quarters used
  size_t used_ = 0;
};

}  // namespace vendaro::appstream
