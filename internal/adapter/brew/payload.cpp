#include "internal/adapter/brew/payload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/adapter/brew/entries.hpp"
#include "internal/adapter/brew/tree.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::brew {

using platform::Fail;
using platform::Status;
using platform::fs::UniqueFd;

namespace {

// Whether an open of an entry failed because it is no longer what it was when it was looked
// at: a link now (never followed), or no directory any more. The Homebrew user changed it
// meanwhile, and it is passed over like an entry that vanished.
bool changedSinceListed(const platform::Error& err) {
  return err.SysErrno() == ELOOP || err.SysErrno() == ENOTDIR;
}

// Relaxes one regular file of the open directory at: only when the Homebrew user owns it and
// it has no other name (a hard link to a file elsewhere would carry the change there). The
// checks and the change go through one descriptor opened without following a link.
Status relaxFile(int at, const std::string& name, const std::string& shown, uid_t owner,
                 int& count) {
  UniqueFd fd(
      ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    const auto err = platform::SysError("open", shown, errno);
    return changedSinceListed(err) ? platform::Ok() : Fail(err);
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(platform::SysError("stat", shown, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || st.st_nlink != 1) return platform::Ok();
  if (const mode_t wanted = relaxedMode(st.st_mode); wanted != (st.st_mode & 0777)) {
    if (::fchmod(fd.Get(), wanted) != 0) return Fail(platform::SysError("chmod", shown, errno));
    ++count;
  }
  return platform::Ok();
}

// Relaxes the open directory fd (at path shown), depth levels below a version directory, and
// everything below it that the Homebrew user (owner) owns, down to kMaxRelaxDepth levels.
Status relaxTree(int fd, const std::string& shown, uid_t owner, int depth, const Listed& listed,
                 int& count) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(platform::SysError("stat", shown, errno));
  const mode_t perm = st.st_mode & 0777;
  if (const mode_t wanted = relaxedMode(st.st_mode); st.st_uid == owner && wanted != perm) {
    if (::fchmod(fd, wanted) != 0) return Fail(platform::SysError("chmod", shown, errno));
    ++count;
  }

  const int list_fd = ::dup(fd);
  if (list_fd < 0) return Fail(platform::SysError("open", shown, errno));
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return Fail(platform::SysError("open", shown, errno));
  }
  Status result = platform::Ok();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) result = Fail(platform::SysError("readdir", shown, errno));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = shown + "/" + name;
    struct stat est;
    if (::fstatat(fd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
      result = Fail(platform::SysError("lstat", path, errno));
      break;
    }
    if (S_ISLNK(est.st_mode)) continue;
    if (listed) listed(path);
    if (S_ISDIR(est.st_mode)) {
      // Each level holds descriptors and a stack frame while the levels below it are done.
      if (depth >= kMaxRelaxDepth) continue;
      UniqueFd child;
      result = openDirAt(fd, name, path, child);
      if (!result && changedSinceListed(result.error())) {
        result = platform::Ok();
        continue;
      }
      if (result) result = relaxTree(child.Get(), path, owner, depth + 1, listed, count);
      if (!result) break;
      continue;
    }
    // Devices, FIFOs and sockets are never opened to others.
    if (!S_ISREG(est.st_mode) || est.st_uid != owner || est.st_nlink != 1) continue;
    if (result = relaxFile(fd, name, path, owner, count); !result) break;
  }
  ::closedir(dir);
  return result;
}

// Opens the Caskroom from the home directory down, no link followed below the home; owner
// becomes the Homebrew user, the owner of the installation's prefix.
Status openCaskroom(const Layout& layout, UniqueFd& out, uid_t& owner) {
  UniqueFd prefix;
  if (auto st = openPrefix(layout, prefix); !st) return st;
  struct stat st;
  if (::fstat(prefix.Get(), &st) != 0)
    return Fail(platform::SysError("stat", layout.Prefix(), errno));
  owner = st.st_uid;
  return openDirAt(prefix.Get(), "Caskroom", layout.Caskroom(), out);
}

}  // namespace

mode_t relaxedMode(mode_t mode) {
  mode_t wanted = (mode & 0777) | S_IROTH;
  if (S_ISDIR(mode) || (mode & S_IXUSR) != 0) wanted |= S_IXOTH;
  return wanted;
}

RelaxResult RelaxCaskPayloads(const Layout& layout) { return relaxCaskPayloads(layout, {}); }

RelaxResult relaxCaskPayloads(const Layout& layout, const Listed& listed) {
  RelaxResult r;
  auto casks = caskVersions(layout);
  if (!casks) {
    r.status = Fail(casks.error());
    return r;
  }
  if (casks->empty()) return r;
  UniqueFd caskroom;
  uid_t owner = 0;
  if (auto st = openCaskroom(layout, caskroom, owner); !st) {
    if (!platform::IsNotExist(st.error())) r.status = st;
    return r;
  }
  for (const auto& cask : *casks) {
    const std::string token_path = layout.Caskroom() + "/" + cask.token;
    const std::string path = token_path + "/" + cask.version;
    UniqueFd token, version;
    Status st = openDirAt(caskroom.Get(), cask.token, token_path, token);
    if (st) st = openDirAt(token.Get(), cask.version, path, version);
    if (st) st = relaxTree(version.Get(), path, owner, 0, listed, r.count);
    if (!st && !platform::IsNotExist(st.error())) {
      r.status = st;
      return r;
    }
  }
  return r;
}

}  // namespace vendaro::brew
