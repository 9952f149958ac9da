/*
 * Resolves a program name to the file that would run, checking that it exists, is not a directory
 * and is executable for the effective user and group ids. Environ copies the process environment.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/platform/process/process.hpp"
#include "internal/platform/strings.hpp"

extern char** environ;

namespace vendaro::platform::process {

const Error& ErrNotFound() {
  static const Error err("executable file not found in $PATH");
  return err;
}

namespace {

// 0 when path names an executable file, else the errno that explains why not.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  // A directory can pass the X_OK check, because execute permission on it means search, so it is
  // turned away first.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (const int err = CheckExecutable(file); err != 0) {
      return Fail(
          WrapText(fmt::format("exec: {}: {}", GoQuote(file), SysError("stat", file, err).What()),
                   SysError("stat", file, err)));
    }
    return file;
  }
  // An empty name searches nothing and fails as not found.
  if (!file.empty()) {
    const char* path_env = std::getenv("PATH");
    for (const std::string& dir : Split(path_env != nullptr ? path_env : "", ":")) {
      // Skipping empty and relative entries keeps the working directory out of the search.
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate = dir;
      // "/usr/bin" with "git" gives "/usr/bin/git"; "/bin/" gets no second slash.
      if (candidate.back() != '/') candidate += '/';
      candidate += file;
      // The first executable candidate wins; why the others failed is not reported.
      if (CheckExecutable(candidate) == 0) return candidate;
    }
  }
  return Fail(
      WrapText(fmt::format("exec: {}: {}", GoQuote(file), ErrNotFound().What()), ErrNotFound()));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace vendaro::platform::process
