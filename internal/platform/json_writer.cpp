#include "internal/platform/json_writer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/platform/words.hpp"

namespace vendaro::platform {

namespace {

// Bytes copied as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The end of the run of plain bytes that begins at s[i]. A reply's texts are mostly plain, so
// they are looked at eight bytes at a time: a word holds only plain bytes when none is below
// 0x20, at 0x80 or above, a quote or a backslash.
size_t PlainRunEnd(std::string_view s, size_t i) {
  using namespace words;
  while (s.size() - i >= 8) {
    const uint64_t w = Load(s.data() + i);
    if ((ByteBelow(w, 0x20) | HighByte(w) | ByteIs(w, '"') | ByteIs(w, '\\')) != 0) break;
    i += 8;
  }
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

bool In(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The length of the well-formed UTF-8 sequence at s[i] (lead byte 0x80 or above), or 0 with
// bad set to how many bytes form the invalid subsequence: the lead byte and the continuation
// bytes that still fitted, all of the rest when the text ends inside the sequence.
size_t SequenceAt(std::string_view s, size_t i, size_t& bad) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (In(c, 0xC2, 0xDF)) {
    len = 2;
  } else if (In(c, 0xE0, 0xEF)) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (In(c, 0xF0, 0xF4)) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = s.size() - i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!(k == 1 ? In(b, lo, hi) : In(b, 0x80, 0xBF))) {
      bad = k;
      return 0;
    }
  }
  return len;
}

// Below this a buffer comes from the heap's pages at hand; above it, from fresh ones.
constexpr size_t kPopulateFrom = size_t{64} << 10;

// Makes the whole pages of [p, p + n) present and writable; where the kernel cannot, they
// fault in as usual.
void Populate(char* p, size_t n) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto lo = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const auto hi = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
}

}  // namespace

void ReserveText(std::string& s, size_t capacity) {
  if (capacity <= s.capacity()) return;
  if (capacity < kPopulateFrom) {
    s.reserve(capacity);
    return;
  }
  // Populated before the old text is copied in, so that the copy faults nothing either.
  std::string bigger;
  bigger.reserve(capacity);
  Populate(bigger.data(), bigger.capacity());
  bigger.append(s);
  s.swap(bigger);
}

void JsonWriter::grow(size_t n) {
  ReserveText(*out_, std::max(out_->size() + n, 2 * out_->capacity()));
}

void JsonWriter::Int(int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(buf, static_cast<size_t>(r.ptr - buf));
}

void JsonWriter::Uint(uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(buf, static_cast<size_t>(r.ptr - buf));
}

void JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    Null();
    return;
  }
  // The library's own shortest form, as its dump writes it ("0.25", "1.0", "1e-05").
  std::array<char, 64> buf{};
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  put(buf.data(), static_cast<size_t>(end - buf.data()));
}

void JsonWriter::String(std::string_view s) {
  room(s.size() + 2);
  put('"');
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = PlainRunEnd(s, i);
    put(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t bad = 0;
      if (const size_t len = SequenceAt(s, i, bad)) {
        put(s.data() + i, len);
        i += len;
      } else {
        put(kReplacement, 3);
        i += bad;
      }
      continue;
    }
    switch (c) {
      case '"':
        put("\\\"", 2);
        break;
      case '\\':
        put("\\\\", 2);
        break;
      case '\b':
        put("\\b", 2);
        break;
      case '\t':
        put("\\t", 2);
        break;
      case '\n':
        put("\\n", 2);
        break;
      case '\f':
        put("\\f", 2);
        break;
      case '\r':
        put("\\r", 2);
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(esc, 6);
      }
    }
    ++i;
  }
  put('"');
}

}  // namespace vendaro::platform
