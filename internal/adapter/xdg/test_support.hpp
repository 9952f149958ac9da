// A temporary tree for the publisher's tests, with helpers to lay out backend files.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "internal/adapter/storage/sqlite.hpp"
#include "internal/adapter/xdg/record.hpp"
#include "internal/adapter/xdg/xdg.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/testkit/scratch.hpp"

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
    if (db_) (void)db_->Close();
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

  // The publisher's record, kept in a state database of the tree across calls.
  std::shared_ptr<RecordStore> Records() {
    if (!records_) {
      auto db = storage::Open(Path("state/state.db"));
      if (!db) std::abort();
      db_ = *db;
      records_ = NewDBRecordStore(db_);
    }
    return records_;
  }
  RecordStore& Record() { return *Records(); }

 private:
  std::string root_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<RecordStore> records_;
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

// Runs check without the privilege to read what a test locked away: directly for an
// ordinary user, in a child process under the user "nobody" for root (the tree is opened to
// all first). check returns what went wrong, or the empty text; kNoAccess when "nobody"
// cannot reach the tree at all (a private TMPDIR).
inline constexpr char kNoAccess[] = "tree out of reach";
inline std::string Unprivileged(const Tree& t, const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  ::chmod(t.Path("").c_str(), 0755);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string problem = "cannot become nobody";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0)
      problem = ::access(t.Path("").c_str(), X_OK) == 0 ? check() : kNoAccess;
    if (!problem.empty() && ::write(fds[1], problem.data(), problem.size()) < 0) ::_exit(2);
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string problem;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) problem.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child did not exit";
  return problem;
}

using testkit::ScopedEnv;

}  // namespace vendaro::xdg::testing
