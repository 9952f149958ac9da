// Test helpers for trees deeper than any path can name: they are made and removed one level
// at a time through descriptors. Code that recurses once per level is run on a thread with a
// small stack, so that it runs out of stack at a depth a test can afford.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vendaro::platform::fs::testing {

// Makes depth directories named "d", each inside the one before, below the existing dir.
// With mtime (seconds since the epoch) set, dir and every one of them get it as their
// modification time. False on any failure.
inline bool MakeDeepTree(const std::string& dir, int depth, int64_t mtime = -1) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const timespec t{static_cast<time_t>(mtime), 0};
  const timespec times[2] = {t, t};
  for (int i = 0; i < depth; ++i) {
    const int child = ::mkdirat(fd, "d", 0755) == 0
                          ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                          : -1;
    // Set once its child is made, which is the last change to it.
    const bool aged = mtime < 0 || ::futimens(fd, times) == 0;
    ::close(fd);
    if (child < 0 || !aged) {
      if (child >= 0) ::close(child);
      return false;
    }
    fd = child;
  }
  const bool aged = mtime < 0 || ::futimens(fd, times) == 0;
  ::close(fd);
  return aged;
}

// Removes dir and the chain of "d" directories below it that MakeDeepTree made, from the
// bottom up. False on any failure.
inline bool RemoveDeepTree(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t depth = 0;
  for (int child; (child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0;
       ++depth) {
    ::close(fd);
    fd = child;
  }
  bool ok = true;
  for (; depth > 0 && ok; --depth) {
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (parent < 0) return false;
    ok = ::unlinkat(parent, "d", AT_REMOVEDIR) == 0;
    fd = parent;
  }
  ::close(fd);
  return ok && ::rmdir(dir.c_str()) == 0;
}

// Runs fn on a thread of its own with a stack of stack_bytes and waits for it. False when the
// thread could not be made.
inline bool RunOnSmallStack(const std::function<void()>& fn, size_t stack_bytes = 1 << 20) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  const bool sized = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  auto call = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  const bool made =
      sized && ::pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn)) == 0;
  ::pthread_attr_destroy(&attr);
  if (made) ::pthread_join(thread, nullptr);
  return made;
}

}  // namespace vendaro::platform::fs::testing
