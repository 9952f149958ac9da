// Text helpers: Go-style quoting and list text, Unicode-aware case and white space.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace vendaro::platform {

// Go's %q: a double-quoted text with backslash escapes; invalid UTF-8 as \x escapes.
std::string GoQuote(std::string_view s);

// How much of a caller's text an error or log record repeats.
inline constexpr size_t kEchoLimit = 256;

// The longest prefix of s of at most limit bytes that does not split a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t limit);

// The one cutter of texts that are repeated in errors, logs and records: s itself when it
// holds at most limit bytes, else CutUTF8(s, limit) followed by "…".
std::string Cut(std::string_view s, size_t limit);

// A caller's text as an error or log record repeats it: GoQuote of its first kEchoLimit bytes
// (cut by Cut), with the "…" after the closing quote when the text was longer.
std::string QuoteCut(std::string_view s);

// Go's %v of a list: "[a b c]".
template <class Range>
std::string ListText(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// Joins with a separator.
std::string Join(const std::vector<std::string>& items, std::string_view sep);
// The n bytes at p in lower-case hexadecimal, two digits a byte.
std::string Hex(const unsigned char* p, size_t n);
// Splits at every occurrence of sep (Go's strings.Split; an empty text gives one empty element).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Lower case per code point (Unicode simple mapping); invalid bytes kept as they are.
std::string ToLower(std::string_view s);
// Case-insensitive equality by Unicode simple folding (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

// Orders texts as versions: runs of digits compare as numbers ("10.0" after "9.0"), other
// bytes as bytes.
bool DigitRunsLess(std::string_view a, std::string_view b);

// Unicode white space trimmed from both ends (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
// Split around runs of Unicode white space (Go's strings.Fields).
std::vector<std::string> Fields(std::string_view s);
// The same fields as views into s.
std::vector<std::string_view> FieldViews(std::string_view s);

// Valid UTF-8: each run of invalid bytes replaced by U+FFFD.
bool ValidUTF8(std::string_view s);
std::string ToValidUTF8(std::string_view s);

// True for text that is safe as one path component: non-empty, no "/", not "." or "..",
// no leading ".", no NUL or other control characters.
bool SafePathComponent(std::string_view name);

}  // namespace vendaro::platform
