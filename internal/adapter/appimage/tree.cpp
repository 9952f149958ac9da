#include "internal/adapter/appimage/tree.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/adapter/appimage/paths.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;

namespace {
// Deeper trees than this are not searched (a guard against crafted images).
constexpr int kMaxDepth = 64;
}  // namespace

unpackedTree::unpackedTree(const std::string& root) : given_(root) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) != nullptr) real_ = buf;
}

std::optional<std::string> unpackedTree::resolve(const std::string& path) const {
  if (real_.empty()) return std::nullopt;
  return insideRoot(real_, path);
}

bool unpackedTree::isDir(const std::string& path) const {
  auto real = resolve(path);
  struct stat st;
  return real && ::stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

platform::Result<std::string> unpackedTree::read(const std::string& path) const {
  auto real = resolve(path);
  if (!real) return platform::Fail(platform::SysError("read", path, ENOENT));
  struct stat st;
  if (::stat(real->c_str(), &st) != 0)
    return platform::Fail(platform::SysError("read", path, errno));
  // Device nodes and FIFOs are never opened.
  if (!S_ISREG(st.st_mode)) return platform::Fail(platform::SysError("read", path, EINVAL));
  return fs::ReadFile(*real);
}

std::vector<unpackedTree::entry> unpackedTree::list(const std::string& rel) const {
  std::vector<entry> out;
  const std::string dir = rel.empty() ? given_ : fs::Join(given_, rel);
  if (!isDir(dir)) return out;
  DIR* d = ::opendir(resolve(dir)->c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entry en;
    en.name = name;
    en.path = fs::Join(dir, name);
    struct stat st;
    en.dir = ::lstat(en.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back(std::move(en));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

bool unpackedTree::walkDir(const std::string& rel, int depth,
                           const std::function<bool(const entry&)>& visit) const {
  if (depth > kMaxDepth) return true;
  for (const auto& e : list(rel)) {
    const std::string child = rel.empty() ? e.name : fs::Join(rel, e.name);
    if (e.dir) {
      if (!walkDir(child, depth + 1, visit)) return false;
    } else if (!visit(e)) {
      return false;
    }
  }
  return true;
}

void unpackedTree::walk(const std::string& rel,
                        const std::function<bool(const entry&)>& visit) const {
  walkDir(rel, 0, visit);
}

}  // namespace vendaro::appimage
