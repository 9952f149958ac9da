#include "internal/adapter/brew/payload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/adapter/brew/entries.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::brew {

using platform::Fail;
using platform::Status;
using platform::fs::UniqueFd;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Status openDir(int at, const std::string& name, const std::string& shown, UniqueFd& out) {
  out.Reset(::openat(at, name.c_str(), kDirFlags));
  if (!out.Valid()) return Fail(platform::SysError("open", shown, errno));
  return platform::Ok();
}

// Relaxes the open directory fd (at path shown) and everything below it.
Status relaxTree(int fd, const std::string& shown, int& count) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(platform::SysError("stat", shown, errno));
  const mode_t perm = st.st_mode & 0777;
  if (const mode_t wanted = relaxedMode(st.st_mode); wanted != perm) {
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
    if (S_ISDIR(est.st_mode)) {
      UniqueFd child;
      result = openDir(fd, name, path, child);
      if (result) result = relaxTree(child.Get(), path, count);
      if (!result) break;
      continue;
    }
    const mode_t eperm = est.st_mode & 0777;
    if (const mode_t wanted = relaxedMode(est.st_mode); wanted != eperm) {
      // Names a single entry of an open directory and never follows a link.
      if (::fchmodat(fd, name.c_str(), wanted, AT_SYMLINK_NOFOLLOW) != 0) {
        result = Fail(platform::SysError("chmod", path, errno));
        break;
      }
      ++count;
    }
  }
  ::closedir(dir);
  return result;
}

// Opens the Caskroom from the home directory down, no link followed below the home.
Status openCaskroom(const Layout& layout, UniqueFd& out) {
  UniqueFd home(::open(layout.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home.Valid()) return Fail(platform::SysError("open", layout.home, errno));
  UniqueFd prefix;
  if (auto st = openDir(home.Get(), ".linuxbrew", layout.Prefix(), prefix); !st) return st;
  return openDir(prefix.Get(), "Caskroom", layout.Caskroom(), out);
}

}  // namespace

mode_t relaxedMode(mode_t mode) {
  mode_t wanted = (mode & 0777) | S_IROTH;
  if (S_ISDIR(mode) || (mode & S_IXUSR) != 0) wanted |= S_IXOTH;
  return wanted;
}

RelaxResult RelaxCaskPayloads(const Layout& layout) {
  RelaxResult r;
  auto casks = caskVersions(layout);
  if (!casks) {
    r.status = Fail(casks.error());
    return r;
  }
  if (casks->empty()) return r;
  UniqueFd caskroom;
  if (auto st = openCaskroom(layout, caskroom); !st) {
    if (!platform::IsNotExist(st.error())) r.status = st;
    return r;
  }
  for (const auto& cask : *casks) {
    const std::string token_path = layout.Caskroom() + "/" + cask.token;
    const std::string path = token_path + "/" + cask.version;
    UniqueFd token, version;
    Status st = openDir(caskroom.Get(), cask.token, token_path, token);
    if (st) st = openDir(token.Get(), cask.version, path, version);
    if (st) st = relaxTree(version.Get(), path, r.count);
    if (!st && !platform::IsNotExist(st.error())) {
      r.status = st;
      return r;
    }
  }
  return r;
}

}  // namespace vendaro::brew
