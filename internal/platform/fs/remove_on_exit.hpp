// Removes a path when the scope ends: the staging file of a step, whether it failed or renamed
// the file into place.
#pragma once

#include <string>
#include <utility>

#include "internal/platform/fs/fs.hpp"

namespace vendaro::platform::fs {

class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  // A file or an empty directory is removed (RemoveIfExists); failures are not reported.
  ~RemoveOnExit() { (void)RemoveIfExists(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace vendaro::platform::fs
