// Looking at text eight bytes at a time: each test is nonzero when a byte of the word meets it.
#pragma once

#include <cstdint>
#include <cstring>

namespace vendaro::platform::words {

inline constexpr uint64_t kOnes = 0x0101010101010101;
inline constexpr uint64_t kHighs = 0x8080808080808080;

// The eight bytes at p, wherever p stands.
inline uint64_t Load(const char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A byte below b (b at most 0x80).
constexpr uint64_t ByteBelow(uint64_t w, uint8_t b) { return (w - kOnes * b) & ~w & kHighs; }
// A zero byte.
constexpr uint64_t ZeroByte(uint64_t w) { return ByteBelow(w, 1); }
// A byte equal to c.
constexpr uint64_t ByteIs(uint64_t w, char c) {
  return ZeroByte(w ^ (kOnes * static_cast<uint8_t>(c)));
}
// A byte at 0x80 or above.
constexpr uint64_t HighByte(uint64_t w) { return w & kHighs; }

}  // namespace vendaro::platform::words
