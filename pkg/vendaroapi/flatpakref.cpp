/*
 * Parses .flatpakref text line by line. LineReader hands out lines without their line ending, and
 * ParseFlatpakRef keeps the trimmed key=value lines inside any [Flatpak Ref] group, where later
 * keys overwrite earlier ones. A read error is reported before a missing Name, and a Title is
 * derived from Name when none was given.
 */
#include "pkg/vendaroapi/flatpakref.hpp"

#include <cstddef>
#include <optional>

#include "internal/platform/strings.hpp"

namespace vendaro::api {

namespace {

// A line may hold at most this many bytes before its line feed.
constexpr std::size_t kMaxLine = 64 * 1024;

const platform::Error& ErrTokenTooLong() {
  static const platform::Error e("bufio.Scanner: token too long");
  return e;
}

// Splits text at line feeds, dropping a carriage return before each; fails on a line that
// does not fit the limit.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // False at the end of the text or after an error.
  bool Next(std::string_view& line) {
    // Testing for emptiness first means text ending in a line feed yields no extra empty line.
    if (rest_.empty() || err_) return false;
    const auto nl = rest_.find('\n');
    const std::size_t raw = nl == std::string_view::npos ? rest_.size() : nl;
    // Measured before the carriage return is dropped, so the carriage return counts toward the
    // limit. A line of 65535 bytes passes and one of 65536 fails, with or without a line feed
    // after it.
    if (raw >= kMaxLine) {
      err_ = ErrTokenTooLong();
      return false;
    }
    line = rest_.substr(0, raw);
    rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

  const std::optional<platform::Error>& Err() const { return err_; }

 private:
  std::string_view rest_;
  std::optional<platform::Error> err_;
};

std::string DefaultTitle(const std::string& name) {
  const auto dot = name.rfind('.');
  // For example "org.example.Tool" gives "Tool", while "org.example." and "tool" come back whole.
  if (dot == std::string::npos || dot + 1 == name.size()) return name;
  return name.substr(dot + 1);
}

}  // namespace

platform::Result<FlatpakRef> ParseFlatpakRef(std::string_view text) {
  FlatpakRef ref;
  bool in_group = false;
  LineReader reader(text);
  std::string_view raw;
  while (reader.Next(raw)) {
    const std::string_view line = platform::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Any other header ends the group; a later [Flatpak Ref] header starts taking keys again.
      in_group = platform::EqualFold(line, "[Flatpak Ref]");
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = platform::ToLower(platform::TrimSpace(line.substr(0, eq)));
    const std::string value(platform::TrimSpace(line.substr(eq + 1)));
    if (key == "name") {
      ref.Name = value;
    } else if (key == "title") {
      ref.Title = value;
    } else if (key == "branch") {
      ref.Branch = value;
    } else if (key == "url") {
      ref.URL = value;
    } else if (key == "suggestremotename") {
      ref.SuggestRemoteName = value;
    } else if (key == "isruntime") {
      // Only "true", in any case, sets it; "yes" leaves it false.
      ref.IsRuntime = platform::EqualFold(value, "true");
    }
  }
  if (reader.Err()) return platform::Fail(platform::Wrap("read flatpakref", *reader.Err()));
  if (ref.Name.empty()) return platform::Fail("not a valid flatpakref: missing [Flatpak Ref] Name");
  if (ref.Title.empty()) ref.Title = DefaultTitle(ref.Name);
  return ref;
}

}  // namespace vendaro::api
