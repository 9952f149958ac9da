// Reading the SquashFS image of an AppImage in place, without running or unpacking it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::appimage {

// One entry of the image as a directory listing or lstat sees it.
struct squashNode {
  enum kind { dir, file, link, other };  // other: device nodes, FIFOs, sockets
  kind type = other;
  uint64_t size = 0;   // file: its length
  std::string target;  // link: its target as written
};

// A read-only view of one SquashFS image. Paths are lists of entry names from the image's
// root, taken as they are (no link followed, no "." or ".."). The superblock and its tables
// are checked against the file's size before anything is read into memory; listings and
// reads are bounded. Not for concurrent use from several threads.
class squashImage {
 public:
  // The image that begins at offset in file. Errors: "superblock: ...", "fragment table: ..."
  // and the like.
  static platform::Result<std::unique_ptr<squashImage>> open(const std::string& file,
                                                             uint64_t offset);
  ~squashImage();

  // The node at path (the root for an empty path); ENOENT when a name is missing or a
  // component is not a directory.
  platform::Result<squashNode> stat(const std::vector<std::string>& path);
  struct dirEntry {
    std::string name;
    squashNode::kind type;
  };
  // The entries of the directory at path in name order; a listing longer than kMaxEntries
  // fails, and so does one holding a name that is not one plain path component (empty, ".",
  // "..", with "/" or NUL), a name longer than 256 bytes or a name twice. Each directory is
  // read once and kept indexed.
  platform::Result<std::vector<dirEntry>> list(const std::vector<std::string>& path);
  // The content of the regular file at path; a file longer than limit fails with EFBIG
  // before anything is read.
  platform::Result<std::string> read(const std::vector<std::string>& path, uint64_t limit);

  // One entry found by name in a directory: its inode and its type as the listing gives it.
  struct found {
    uint64_t ref = 0;
    squashNode::kind type = squashNode::other;
  };
  // The root, and the entry name of the directory dir (ENOENT when it is missing or dir is no
  // directory): a path is resolved step by step, without starting from the root each time.
  found root() const;
  platform::Result<found> child(const found& dir, const std::string& name);
  // The node found, read from its inode (a link's target as written).
  platform::Result<squashNode> stat(const found& node);

  static constexpr size_t kMaxEntries = 65536;
  // What reading one image may cost: each name looked up, inode read and directory entry
  // decoded counts one. Past it every lookup fails ("image: more work than its reading is
  // allowed"), so that links, loops and deep trees crafted to be costly end in bounded time.
  static constexpr uint64_t kMaxWork = 2'000'000;

  struct impl;

 private:
  explicit squashImage(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// The image of the type-2 AppImage at path: the SquashFS right after the ELF runtime.
platform::Result<std::unique_ptr<squashImage>> openAppImage(const std::string& path);

}  // namespace vendaro::appimage
