// File helpers shared by every component that reads or writes files: whole-file reads,
// atomic replacement through "<path>.tmp", directory creation, and removal and walking of
// trees without following symbolic links. Error texts name the path and keep the system
// error reachable (IsNotExist works through them).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::platform::fs {

// Opens the regular file at path for reading, adding `flags` (O_NOFOLLOW, say) to
// O_RDONLY|O_CLOEXEC. The open does not wait: a FIFO or a device is refused before anything
// is read from it. "open <path>: <cause>", "fstat <path>: <cause>" or
// "not a regular file".
Result<UniqueFd> OpenRegular(const std::string& path, int flags = 0);

// Hands the content of the regular file at path to each, up to chunk bytes at a time, and
// stops at its first failure. "read <path>: <cause>", where the cause is "not a regular file"
// (a FIFO or a device is never waited on or read) besides the system's errors.
Status ReadEach(const std::string& path, std::size_t chunk,
                const std::function<Status(std::string_view)>& each);

// The whole of a regular file of at most limit bytes: "read <path>: <cause>", where the cause
// is "not a regular file" (a FIFO or a device is never waited on or read) or "larger than
// <limit> bytes" besides the system's errors.
Result<std::string> ReadFile(const std::string& path,
                             std::size_t limit = std::numeric_limits<std::size_t>::max());

// Creates dir and every missing parent; each directory created here gets exactly `mode`,
// whatever the umask. Existing directories are left as they are. "mkdir <dir>: <cause>".
Status MkdirAll(const std::string& dir, mode_t mode);

// Creates a new directory with mode 0700 in dir (the TMPDIR or "/tmp" when dir is empty),
// named prefix followed by random characters: "mkdir <dir>/<prefix>...: <cause>".
Result<std::string> MkdirTemp(const std::string& dir, const std::string& prefix);

// Replaces path with data: writes "<path>.tmp" (opened with O_NOFOLLOW|O_CLOEXEC, a stale
// temporary file removed first, fchmod'ed to exactly `mode`, fsync'ed), then renames it
// over path. On failure the temporary file is removed and path keeps its old content.
// "write <path>.tmp: <cause>" or "rename <path>.tmp -> <path>: <cause>". Writers of the same
// path in this process are serialised.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The same with the content of the regular file from, copied a chunk at a time
// ("write <path>.tmp: read <from>: <cause>" when it cannot be read).
Status CopyFileAtomic(const std::string& from, const std::string& path, mode_t mode);

// Removes the "<path>.tmp" that WriteFileAtomic leaves when the process ends between writing
// and renaming. Only a regular file of that name is removed; none is success; anything else
// there (a directory, a symbolic link) is left alone. "remove <path>.tmp: <cause>".
Status RemoveStaleTemp(const std::string& path);
// Takes an exclusive lock (flock) on path, creating it with mode 0600 when missing (opened
// with O_NOFOLLOW|O_CLOEXEC, so no child process inherits the lock); the lock lasts while
// the returned descriptor is open. A lock held elsewhere fails at once: "lock <path>: <cause>"
// with EWOULDBLOCK reachable.
Result<int> LockFile(const std::string& path);

// Removes one file or empty directory: "remove <path>: <cause>". A missing path is an
// error (test it with IsNotExist); RemoveIfExists treats it as success.
Status Remove(const std::string& path);
Status RemoveIfExists(const std::string& path);

// How many directory levels below its start RemoveAllAt goes down: each level holds a
// descriptor and a stack frame while the levels below it are removed, and a tree can be made
// as deep as its maker likes.
inline constexpr int kMaxRemoveDepth = 256;

// Removes the entry `name` of the directory open as dirfd with everything below it, never
// following a symbolic link (a link is removed itself). A missing entry is success.
// "remove <name>: <cause>"; what lies more than kMaxRemoveDepth levels below name is left,
// with the cause "nested too deeply" (and the directories above it, which are not empty).
Status RemoveAllAt(int dirfd, const std::string& name);
// RemoveAllAt for a path.
Status RemoveAll(const std::string& path);

// The parent directory of a path ("a/b/c" -> "a/b", "c" -> ".", "/c" -> "/").
std::string Dir(std::string_view path);
// The last element of a path, trailing slashes removed first ("a/b/" -> "b", "/" -> "/",
// "" -> ".").
std::string Base(std::string_view path);
// Joins path components with single slashes.
std::string Join(std::string_view a, std::string_view b);
// The shortest equivalent slash-separated path, for file and URL paths alike: doubled "/",
// "." elements and ".." after a known parent removed; ".." at the root dropped; "" gives ".".
std::string Clean(std::string_view path);

// The home directory from HOME: "$HOME is not defined" when it is empty or unset.
// A text that changes whenever the file at path is replaced, touched or written: its inode,
// size and change times; "absent" when there is none. With resolve, the path is first
// followed through every link and the final path is part of the text.
Result<std::string> ChangeStamp(const std::string& path, bool resolve = false);

Result<std::string> UserHomeDir();
// A per-user base directory: the value of the environment variable `var` when it is not
// empty, else the home directory joined with `under_home` (".config", ".local/share").
// "home dir: <cause>" when the home directory is needed and missing.
Result<std::string> UserBaseDir(const char* var, std::string_view under_home);

// One entry met by WalkAt: its path relative to the start and its own lstat information.
struct WalkEntry {
  std::string path;
  struct stat st;
};

// Visits every entry below the directory `name` of dirfd (not that directory itself),
// parents before their children, never following a symbolic link. visit returns false to
// stop the walk. A directory that cannot be opened or listed ends the walk with its error.
Status WalkAt(int dirfd, const std::string& name,
              const std::function<bool(const WalkEntry&)>& visit);

}  // namespace vendaro::platform::fs
