// Reading the unpacked AppImage: sorted listings and file reads that never leave the
// unpacked root (a symbolic link resolving outside it counts as a missing file).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::appimage {

class unpackedTree {
 public:
  // root is resolved once; a root that does not resolve holds nothing.
  explicit unpackedTree(const std::string& root);

  const std::string& root() const { return real_; }

  struct entry {
    std::string name;
    std::string path;  // root-relative paths joined to the root as given
    bool dir = false;  // a directory itself, not a link to one
  };
  // The entries of the directory rel (relative to the root) in name order; empty when it is
  // missing, lies outside or cannot be listed.
  std::vector<entry> list(const std::string& rel) const;

  // The real path of path when it exists inside the root.
  std::optional<std::string> resolve(const std::string& path) const;
  bool exists(const std::string& path) const { return resolve(path).has_value(); }
  // A directory inside the root (links followed while they stay inside).
  bool isDir(const std::string& path) const;
  // "read <path>: ..."; a file outside the root reads as missing.
  platform::Result<std::string> read(const std::string& path) const;

  // Visits the non-directory entries below rel in lexical order, depth first, without
  // following links to directories; visit returns false to stop.
  void walk(const std::string& rel, const std::function<bool(const entry&)>& visit) const;

 private:
  bool walkDir(const std::string& path, int depth,
               const std::function<bool(const entry&)>& visit) const;
  std::string given_;
  std::string real_;
};

}  // namespace vendaro::appimage
