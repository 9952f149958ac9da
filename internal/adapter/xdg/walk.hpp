// Lexical path helpers and the directory walk shared by entry listing, icon linking, icon
// search and pruning.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::xdg {

// The cleaned path of b below a ("a/b" cleaned).
std::string joinPath(std::string_view a, std::string_view b);
// target relative to base, both cleaned first; fails when one is absolute and the other not.
platform::Result<std::string> relPath(std::string_view base, std::string_view target);
// The name with everything from its last "." removed; a name without "." stays whole.
std::string withoutExt(std::string_view name);
// The path with its symbolic links resolved, or nothing when that fails.
std::optional<std::string> resolvePath(const std::string& path);
// Where the file open as fd lies, its links resolved (as the system keeps it for the open
// file), or nothing when that is not an absolute path.
std::optional<std::string> openedPath(int fd);

// Whether the text holds a NUL or another control character (a line end among them).
bool hasControl(std::string_view s);

// The names in a directory (not "." and ".."), sorted in byte order.
platform::Result<std::vector<std::string>> listDir(const std::string& dir);

// A failed system call is a permission failure.
bool isPermission(const platform::Error& err);

// One entry below the walked root: its path relative to the root and its own lstat
// information (a symbolic link is reported as a link, never followed).
struct TreeEntry {
  std::string rel;
  struct stat st;
};

// What a walk does after a directory could not be opened or read.
enum class OnError {
  kSkip,  // go on without that directory
  kStop,  // end the walk quietly
  kFail,  // end the walk with the error
};

// Walks the directory root (itself opened following links, everything below it never),
// entries of a directory in byte order, parents before their children. A directory at
// depth d (its relative path holds d-1 "/") is entered only while d <= max_depth. Errors of
// opening or reading a directory (the root as ".") go to on_error.
platform::Status walkTree(
    const std::string& root, int max_depth, const std::function<void(const TreeEntry&)>& visit,
    const std::function<OnError(const std::string& rel, const platform::Error& err)>& on_error);

}  // namespace vendaro::xdg
