// Typed reading of a TOML document: every value is optional, and a value of another type
// than the one asked for is an error, so a file with a known key of the wrong type is
// refused whole. Keys nobody asks for are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace vendaro::config {

// The keys from the document root to one value: {"backend", "nix", "allow-unfree"}.
using TomlPath = std::vector<std::string>;

class TomlDoc {
 public:
  // "toml: line N: <what is wrong>" for a document that is not TOML.
  static platform::Result<TomlDoc> Parse(std::string_view text);

  platform::Status Get(const TomlPath& path, std::optional<std::string>& out) const;
  platform::Status Get(const TomlPath& path, std::optional<bool>& out) const;
  platform::Status Get(const TomlPath& path, std::optional<int64_t>& out) const;
  platform::Status Get(const TomlPath& path, std::optional<std::vector<std::string>>& out) const;
  // The keys of the table at path, in byte order (toml++ keeps its tables sorted).
  platform::Status Keys(const TomlPath& path, std::optional<std::vector<std::string>>& out) const;

 private:
  std::shared_ptr<const toml::table> root_;
};

}  // namespace vendaro::config
