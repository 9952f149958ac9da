/*
 * UTF-8 aware string helpers built on GLib: Go-style quoting, cutting at a byte limit without
 * splitting a character, case folding, natural ordering of digit runs, Unicode whitespace trimming
 * and splitting, and validation. DecodeRune is the shared step. It decodes one code point and
 * returns 0 for invalid bytes, which most callers then handle as a one-byte unit by escaping,
 * copying or replacing it. IsSpaceRune defines whitespace for TrimSpace, FieldViews and Fields.
 */
#include "internal/platform/strings.hpp"

#include <glib.h>

#include "internal/platform/words.hpp"

namespace vendaro::platform {

namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an invalid sequence.
size_t DecodeRune(std::string_view s, size_t i, gunichar& out) {
  const auto* p = reinterpret_cast<const gchar*>(s.data() + i);
  const gssize left = static_cast<gssize>(s.size() - i);
  const gunichar c = g_utf8_get_char_validated(p, left);
  // -1 marks an invalid sequence and -2 one cut short by the end of s; both count as invalid.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
  // GLib accepts a NUL byte as a code point; so do we.
  if (c == 0) {
    out = 0;
    return 1;
  }
  out = c;
  // The length comes from the lead byte: "é" (bytes C3 A9) gives 2.
  return static_cast<size_t>(g_utf8_next_char(p) - p);
}

void AppendRune(std::string& out, gunichar c) {
  // buf is larger than any sequence g_unichar_to_utf8 writes.
  char buf[8];
  const gint n = g_unichar_to_utf8(c, buf);
  out.append(buf, static_cast<size_t>(n));
}

bool IsSpaceRune(gunichar c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      // Up to 0xFF only the listed code points count, which includes 0x85 and 0xA0. Above that,
      // Unicode space separators plus the line and paragraph separators count.
      return c > 0xFF &&
             (g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR || c == 0x2028 || c == 0x2029);
  }
}

}  // namespace

// Continuation bytes look like 10xxxxxx; stepping back over at most three of them reaches the lead
// byte, and the cut falls just before it. For "aé" (61 C3 A9) with limit 2, s[2] is a continuation
// byte, so the cut moves to 1 and "a" is returned.
std::string_view CutUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit;
  // Back over continuation bytes to the start of the sequence that crosses the limit.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return s.substr(0, cut);
}

std::string Cut(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // The ellipsis is added only when something was cut, so the result can be up to three bytes
  // longer than limit.
  return std::string(CutUTF8(s, limit)) + "\u2026";
}

std::string QuoteCut(std::string_view s) {
  if (s.size() <= kEchoLimit) return GoQuote(s);
  // The text is cut before it is quoted, so the ellipsis sits outside the closing quote.
  return GoQuote(CutUTF8(s, kEchoLimit)) + "\u2026";
}

std::string GoQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The remaining control bytes and DEL become \x with two lower-case hex digits.
          if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    gunichar c;
    const size_t n = DecodeRune(s, i, c);
    // A byte that starts no valid sequence is escaped as \xNN, and decoding resumes at the next
    // byte.
    if (n == 0) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    if (g_unichar_isprint(c)) {
      out.append(s.substr(i, n));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += fmt::format("\\U{:08x}", c);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// An empty separator splits into single bytes. Otherwise n separators give n+1 parts: "" gives
// [""] and "a," gives ["a", ""].
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // ASCII is lowered by hand: adding 32 maps 'A'..'Z' onto 'a'..'z'.
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    gunichar c;
    const size_t n = DecodeRune(s, i, c);
    if (n == 0) {
      // Invalid bytes are copied unchanged.
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    AppendRune(out, g_unichar_tolower(c));
    i += n;
  }
  return out;
}

// Digit runs compare as numbers: leading zeros are dropped, a shorter run is smaller, and runs of
// equal length compare as text. "a9" < "a10" because "9" is shorter than "10"; "x007" and "x7" tie
// on the run and go on comparing after it.
bool DigitRunsLess(std::string_view a, std::string_view b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      const std::size_t si = i, sj = j;
      while (i < a.size() && digit(a[i])) ++i;
      while (j < b.size() && digit(b[j])) ++j;
      std::string_view na = a.substr(si, i - si), nb = b.substr(sj, j - sj);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // Once one side runs out, the side with fewer bytes left is less; both empty means not less.
  return a.size() - i < b.size() - j;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    gunichar ca, cb;
    size_t na = DecodeRune(a, i, ca), nb = DecodeRune(b, j, cb);
    if (na == 0) {
      // Each invalid byte stands for U+FFFD on its own, so any two invalid bytes compare equal.
      ca = 0xFFFD;
      na = 1;
    }
    if (nb == 0) {
      cb = 0xFFFD;
      nb = 1;
    }
    // Equal code points match without a case lookup; otherwise their lower-case forms must agree.
    if (ca != cb && g_unichar_tolower(ca) != g_unichar_tolower(cb)) return false;
    i += na;
    j += nb;
  }
  // Both strings must be used up, so a mere prefix does not count as equal.
  return i == a.size() && j == b.size();
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    gunichar c;
    const size_t n = DecodeRune(s, start, c);
    // Trimming the front stops at the first invalid byte or non-space.
    if (n == 0 || !IsSpaceRune(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    gunichar c;
    const size_t n = DecodeRune(s, k, c);
    // If stepping back does not land on a valid sequence that ends exactly at end, the tail is
    // invalid and trimming stops there.
    if (n == 0 || k + n != end || !IsSpaceRune(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> FieldViews(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool in_field = false;
  size_t i = 0;
  while (i < s.size()) {
    gunichar c;
    size_t n = DecodeRune(s, i, c);
    // An invalid byte counts as one non-space byte and so belongs to a field.
    const bool space = n != 0 && IsSpaceRune(c);
    if (n == 0) n = 1;
    // A space closes the current field; runs of spaces produce no empty fields.
    if (space && in_field) out.push_back(s.substr(start, i - start));
    if (!space && !in_field) start = i;
    in_field = !space;
    i += n;
  }
  if (in_field) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  const std::vector<std::string_view> views = FieldViews(s);
  return {views.begin(), views.end()};
}

bool ValidUTF8(std::string_view s) {
  // Replies of megabytes are checked before they go on the bus, and they are mostly ASCII:
  // that is taken eight bytes at a time, and only the runs of bytes at 0x80 and above are
  // handed to GLib. Such a run holds whole sequences or is invalid, as a byte below 0x80
  // never continues one.
  using namespace words;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    // All eight bytes in 0x01..0x7F.
    while (end - p >= 8 && (HighByte(Load(p)) | ZeroByte(Load(p))) == 0) p += 8;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    // A NUL byte makes the string invalid here, although DecodeRune accepts it.
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) ++p;
    // A run that fails GLib's check means the whole string is invalid.
    if (g_utf8_validate_len(run, static_cast<gsize>(p - run), nullptr) == 0) return false;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  size_t i = 0;
  while (i < s.size()) {
    gunichar c;
    const size_t n = DecodeRune(s, i, c);
    if (n == 0) {
      // A run of bad bytes becomes a single replacement sequence, not one per byte: "a", two bad
      // bytes and "b" give "a", one replacement and "b".
      if (!in_bad) out += "\xef\xbf\xbd";
      in_bad = true;
      ++i;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool SafePathComponent(std::string_view name) {
  // Empty names and names starting with '.' (".", "..", hidden files) are refused, as are '/',
  // control bytes and DEL.
  if (name.empty() || name[0] == '.') return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace vendaro::platform
