// A temporary tree for the publisher's tests, with helpers to lay out backend files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal/adapter/xdg/xdg.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::xdg::testing {

namespace stdfs = std::filesystem;

class Tree {
 public:
  Tree() {
    auto dir = platform::fs::MkdirTemp("", "xdg-test-");
    if (!dir) std::abort();
    root_ = *dir;
  }
  ~Tree() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The absolute path of rel below the tree.
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes rel (its parents created) with mode 0644, or 0755 when exec.
  std::string Write(const std::string& rel, const std::string& content, bool exec = false) const {
    const std::string p = Path(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), exec ? 0755 : 0644);
    return p;
  }
  std::string Mkdir(const std::string& rel) const {
    stdfs::create_directories(Path(rel));
    return Path(rel);
  }
  std::string Link(const std::string& target, const std::string& rel) const {
    const std::string p = Path(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
    stdfs::create_symlink(target, p);
    return p;
  }
  std::optional<std::string> Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }
  bool IsLink(const std::string& rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  std::string LinkTarget(const std::string& rel) const {
    std::error_code ec;
    return stdfs::read_symlink(Path(rel), ec).string();
  }

 private:
  std::string root_;
};

// A backend laid out under <tree>/<name>: entries in apps, icons in icons, programs in bin.
inline Source Backend(const Tree& t, const std::string& name) {
  Source s;
  s.Backend = name;
  s.AppDirs = {t.Path(name + "/apps")};
  s.IconDirs = {t.Path(name + "/icons")};
  s.BinDir = t.Path(name + "/bin");
  return s;
}

// An application entry that runs prog.
inline std::string Entry(const std::string& name, const std::string& prog,
                         const std::string& icon = "") {
  std::string s = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + prog + " %U\n";
  if (!icon.empty()) s += "Icon=" + icon + "\n";
  return s;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vendaro::xdg::testing
