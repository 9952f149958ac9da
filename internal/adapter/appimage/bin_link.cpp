// Links in the bin directory to AppImages without a desktop entry. A link is replaced or
// removed only when the backend made it: one that points into the AppImages directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;
using platform::Fail;
using platform::Result;

namespace {

// Where the symbolic link at path points, as a clean absolute path; nothing when path is no
// symbolic link.
std::optional<std::string> linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  if (!target.starts_with("/")) target = fs::Join(fs::Dir(path), target);
  return fs::Clean(target);
}

// The directories of the system's own programs, searched before or after the bin directory.
// A link of an AppImage's name (from a URL, a file or a catalogue) must never stand in front
// of one of these for every user of the PATH.
constexpr const char* kSystemProgramDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                              "/usr/bin",        "/sbin",          "/bin"};

// The system program that a link of this file name would shadow, if any.
std::optional<std::string> systemProgram(const std::string& bin_dir, const std::string& file) {
  for (const char* dir : kSystemProgramDirs) {
    if (fs::Clean(dir) == fs::Clean(bin_dir)) continue;
    const std::string path = fs::Join(dir, file);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return path;
  }
  return std::nullopt;
}

}  // namespace

bool Adapter::binLinkShadows(const std::string& link) const {
  return systemProgram(paths_.binDir, fs::Base(link)).has_value();
}

std::string Adapter::binLinkPath(const std::string& name) const {
  return paths_.binDir.empty() ? "" : fs::Join(paths_.binDir, platform::ToLower(name));
}

Result<std::string> Adapter::createBinSymlink(const std::string& name,
                                              const std::string& target) const {
  if (paths_.binDir.empty()) return Fail("no binDir for scope");
  if (auto st = fs::MkdirAll(paths_.binDir, 0755); !st) return Fail(st.error());
  const std::string link = binLinkPath(name);
  // A link of ours (into appsDir) is replaced, whatever its name; a foreign program or link
  // stays, and the symlink below then fails.
  const auto to = linkTarget(link);
  const bool ours = to && fs::Dir(*to) == fs::Clean(paths_.appsDir);
  if (!ours) {
    if (auto program = systemProgram(paths_.binDir, fs::Base(link))) {
      return Fail(
          platform::Errorf("symlink {}: it would stand for the system program {}", link, *program));
    }
  }
  if (ours) (void)::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    const auto e = platform::Error::FromErrno(platform::ErrnoText(errno), errno);
    return Fail(platform::WrapText(fmt::format("symlink {}: {}", link, e.What()), e));
  }
  return link;
}

void Adapter::removeOwnLink(const std::string& link, const std::string& appimage_path) const {
  if (link.empty()) return;
  if (auto to = linkTarget(link); to && *to == fs::Clean(appimage_path)) {
    (void)::unlink(link.c_str());
  }
}

}  // namespace vendaro::appimage
