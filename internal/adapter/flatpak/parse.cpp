/*
 * Turns the flatpak tool's printed text into lines, tab columns, key and value pairs and byte
 * counts. viewColumns only fills the caller's span with views into the line, so the line must
 * outlive them; the other splitters copy. parseSize reads the first whitespace field with
 * parseFloat and the second as a unit.
 */
#include "internal/adapter/flatpak/parse.hpp"

#include <charconv>
#include <cmath>

#include "internal/platform/strings.hpp"

namespace vendaro::flatpak {

using platform::Fail;
using platform::TrimSpace;

std::vector<std::string> splitLines(std::string_view output) {
  std::vector<std::string> lines;
  for (const std::string& piece : platform::Split(TrimSpace(output), "\n")) {
    std::string_view line = TrimSpace(piece);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> splitColumns(std::string_view line) { return platform::Split(line, "\t"); }

std::string column(const std::vector<std::string>& row, std::size_t i) {
  return i < row.size() ? row[i] : std::string();
}

std::size_t viewColumns(std::string_view line, std::span<std::string_view> columns) {
  std::size_t n = 0;
  bool more = true;
  // Each column takes the text up to the next tab, and once no tab remains the rest stay empty.
  // "a\tb" into three columns gives "a", "b", "" and returns 2; an empty line gives one empty
  // column and returns 1.
  for (std::string_view& c : columns) {
    if (!more) {
      c = {};
      continue;
    }
    const auto tab = line.find('\t');
    c = line.substr(0, tab);
    ++n;
    if (tab == std::string_view::npos) {
      more = false;
    } else {
      line.remove_prefix(tab + 1);
    }
  }
  return n;
}

std::optional<std::pair<std::string, std::string>> splitKV(std::string_view line) {
  const auto colon = line.find(':');
  // Only a colon at the very start is refused, so " : x" still passes and gives an empty key after
  // trimming.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::pair{std::string(TrimSpace(line.substr(0, colon))),
                   std::string(TrimSpace(line.substr(colon + 1)))};
}

namespace {

platform::Result<double> parseFloat(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // from_chars reads no leading spaces or "+" but does accept "inf"; the ptr != end check below
  // rejects trailing text such as "1.5x".
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return Fail(
        fmt::format("strconv.ParseFloat: parsing {}: value out of range", platform::GoQuote(text)));
  }
  if (ec != std::errc() || ptr != end) {
    return Fail(
        fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", platform::GoQuote(text)));
  }
  return value;
}

}  // namespace

platform::Result<int64_t> parseSize(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text == "0" || text == "?") return 0;
  const std::vector<std::string_view> fields = platform::FieldViews(text);
  if (fields.empty()) return Fail("empty size");
  auto number = parseFloat(fields[0]);
  if (!number) return Fail(number.error());

  double factor = 1;
  if (fields.size() > 1) {
    const std::string unit = platform::ToLower(fields[1]);
    if (unit == "kb" || unit == "kib")
      factor = 1024.0;
    else if (unit == "mb" || unit == "mib")
      factor = 1024.0 * 1024;
    else if (unit == "gb" || unit == "gib")
      factor = 1024.0 * 1024 * 1024;
    else if (unit == "tb" || unit == "tib")
      factor = 1024.0 * 1024 * 1024 * 1024;
  }
  // "8.3 MB" is 8.3 × 1048576 = 8703180.8, cut toward zero to 8703180; a leading minus is read, so
  // "-1 kB" gives -1024.
  const double bytes = std::trunc(*number * factor);
  // Beyond what a size can hold (an "inf" or "1e30 TB"): not a readable size.
  if (!std::isfinite(bytes) || std::fabs(bytes) >= 9.2e18) {
    return Fail(fmt::format("strconv.ParseFloat: parsing {}: value out of range",
                            platform::GoQuote(fields[0])));
  }
  return static_cast<int64_t>(bytes);
}

}  // namespace vendaro::flatpak
