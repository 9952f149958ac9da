// Reading an AppImage's file system in place: sorted listings and bounded file reads that
// never leave the image (a symbolic link resolving outside its root counts as a missing file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/appimage/squashfs.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::appimage {

// The most integration reads of one file; a larger file is skipped.
inline constexpr uint64_t kEntryLimit = 1ull << 20;
inline constexpr uint64_t kMetainfoLimit = 4ull << 20;
inline constexpr uint64_t kIconLimit = 8ull << 20;
// The most one install writes into the exports tree (its entry and icons together).
inline constexpr uint64_t kIntegrationLimit = 32ull << 20;
// The most icon files one install writes: each is a file of the exports tree and a record of
// what was written. A theme has a few dozen sizes at most.
inline constexpr size_t kMaxIcons = 128;

// Paths are relative to the image's root ("usr/share/applications/a.desktop"). Nothing is
// written to disk and no entry of the image is opened on the host.
class imageTree {
 public:
  imageTree() = default;  // holds nothing
  explicit imageTree(std::shared_ptr<squashImage> image) : image_(std::move(image)) {}
  // The image of the AppImage at path.
  static platform::Result<imageTree> open(const std::string& path);

  struct entry {
    std::string name;
    std::string path;  // relative to the root
    bool dir = false;  // a directory itself, not a link to one
  };
  // The entries of the directory rel in name order; empty when it is missing, lies outside
  // or cannot be listed.
  std::vector<entry> list(const std::string& rel) const;

  // The path of what path leads to, links followed, when it exists inside the image.
  std::optional<std::string> resolve(const std::string& path) const;
  bool exists(const std::string& path) const { return resolve(path).has_value(); }
  // A directory inside the image (links followed while they stay inside).
  bool isDir(const std::string& path) const;
  // The content of the regular file at path: "read <path>: ..."; a file outside the image
  // reads as missing, one longer than limit fails with EFBIG before it is read.
  platform::Result<std::string> read(const std::string& path, uint64_t limit) const;

  // Visits the non-directory entries below rel in lexical order, depth first, without
  // following links to directories; visit returns false to stop. A walk visits at most
  // kMaxVisits entries, and the listings it holds at once (one per level, each entry with its
  // whole path) take at most kMaxListingBytes; a walk that would hold more ends there. A
  // listing alone is bounded the same way, and one beyond it reads as empty.
  void walk(const std::string& rel, const std::function<bool(const entry&)>& visit) const;
  static constexpr size_t kMaxVisits = 100000;
  static constexpr size_t kMaxListingBytes = 16u << 20;

 private:
  std::optional<std::vector<std::string>> resolveParts(const std::string& path) const;
  // The listing of rel when it takes at most max_bytes, with what it takes in bytes; none
  // when it would take more (nothing of it is built then).
  std::optional<std::vector<entry>> listWithin(const std::string& rel, size_t max_bytes,
                                               size_t& bytes) const;
  bool walkDir(const std::string& rel, int depth, size_t& budget, size_t& held,
               const std::function<bool(const entry&)>& visit) const;
  std::shared_ptr<squashImage> image_;
};

// Whether err is a read refused for the file's size; that is logged as a skipped file.
bool skippedAsTooLarge(const platform::Error& err, const std::string& path, uint64_t limit);

}  // namespace vendaro::appimage
