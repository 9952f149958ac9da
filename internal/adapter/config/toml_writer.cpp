/*
 * Builds TOML text line by line in out_. Table writes a header, and the key functions write "key =
 * value" lines under the last header, so callers must write keys and tables in the order they
 * should appear. The first text or table key that is not valid UTF-8 is remembered in error_, and
 * Finish then returns that error instead of the text.
 */
#include "internal/adapter/config/toml_writer.hpp"

#include <fmt/format.h>

#include "internal/platform/strings.hpp"

namespace vendaro::config {
namespace {

bool IsBare(std::string_view key) {
  // An empty key is never bare, so TomlKey quotes it.
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A TOML basic string; the text must be valid UTF-8.
std::string BasicString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string TomlKey(std::string_view key) {
  return IsBare(key) ? std::string(key) : BasicString(key);
}

std::string TomlWriter::Quote(std::string_view s) {
  // Only the first error is kept, and the text is still quoted so building goes on.
  if (!platform::ValidUTF8(s) && !error_) {
    error_ = platform::Error("toml: text is not valid UTF-8: " + platform::GoQuote(s));
  }
  return BasicString(s);
}

void TomlWriter::Table(std::initializer_list<std::string_view> path) {
  // Every header after the first is preceded by a blank line, as the saved priority text shows
  // between its tables.
  if (!out_.empty()) out_ += '\n';
  out_ += '[';
  bool first = true;
  for (std::string_view part : path) {
    if (!first) out_ += '.';
    first = false;
    if (!platform::ValidUTF8(part) && !error_) {
      error_ = platform::Error("toml: key is not valid UTF-8: " + platform::GoQuote(part));
    }
    out_ += TomlKey(part);
  }
  out_ += "]\n";
}

void TomlWriter::Line(std::string_view key, const std::string& value) {
  out_ += TomlKey(key);
  out_ += " = ";
  out_ += value;
  out_ += '\n';
}

void TomlWriter::Text(std::string_view key, std::string_view value) { Line(key, Quote(value)); }

void TomlWriter::Bool(std::string_view key, bool value) { Line(key, value ? "true" : "false"); }

void TomlWriter::Int(std::string_view key, int64_t value) { Line(key, std::to_string(value)); }

void TomlWriter::List(std::string_view key, const std::vector<std::string>& values) {
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) list += ", ";
    list += Quote(values[i]);
  }
  list += ']';
  Line(key, list);
}

platform::Result<std::string> TomlWriter::Finish() const {
  // A remembered error wins over the text, so an invalid document is never handed out.
  if (error_) return platform::Fail(*error_);
  return out_;
}

}  // namespace vendaro::config
