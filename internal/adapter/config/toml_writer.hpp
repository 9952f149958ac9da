// A small TOML emitter that writes tables and keys in the order they are given (the files
// have a fixed key order; general TOML writers sort their tables).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::config {

class TomlWriter {
 public:
  // A "[a.b]" header, parted from what came before by a blank line. Components that are not
  // bare keys are quoted.
  void Table(std::initializer_list<std::string_view> path);
  void Text(std::string_view key, std::string_view value);
  void Bool(std::string_view key, bool value);
  void Int(std::string_view key, int64_t value);
  void List(std::string_view key, const std::vector<std::string>& values);

  // The document, or the first failure (a text that is not valid UTF-8 cannot be written).
  platform::Result<std::string> Finish() const;

 private:
  void Line(std::string_view key, const std::string& value);
  std::string Quote(std::string_view s);
  std::string out_;
  std::optional<platform::Error> error_;
};

// A key as TOML writes it: bare when it is only letters, digits, "_" and "-", else quoted.
std::string TomlKey(std::string_view key);

}  // namespace vendaro::config
