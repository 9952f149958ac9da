// Starting a child with a vfork-like clone and exec; used by Process::Start.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/platform/error.hpp"

namespace vendaro::platform::process {

struct SpawnRequest {
  const char* path = nullptr;   // absolute or relative path of the program
  char* const* argv = nullptr;  // null-terminated
  char* const* envp = nullptr;  // null-terminated
  const char* dir = nullptr;    // working directory, or nullptr
  int stdout_fd = -1;           // descriptor to become 1, or -1 for /dev/null
  int stderr_fd = -1;           // descriptor to become 2, or -1 for /dev/null
  bool own_group = true;        // false: the child stays in the caller's process group
};

// Clones (sharing memory until the exec, as vfork does) and execs: the child leads a new
// process group (unless own_group is false), gets /dev/null on standard input, the given
// descriptors on 1 and 2 and no other descriptor, every signal at its default
// disposition and an empty signal mask. Returns once the exec has happened; a failed
// chdir or exec is reported as "chdir <dir>: ..." or "fork/exec <path>: ..." with the errno.
Result<pid_t> Spawn(const SpawnRequest& req);

}  // namespace vendaro::platform::process
