// What each backend has installed, as search marks it, kept between searches while the
// backend's installation is unchanged: the same stamp from the backend, and none of our own
// operations ended since the set was read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/core/service/search.hpp"

namespace vendaro::service {

class InstalledCache {
 public:
  // Counts the end of one of our operations: every kept set is stale from now on.
  void Invalidate();
  // Our operations ended so far; read before a list is taken, handed to Put with it.
  uint64_t Generation() const;

  // The set of backend taken at stamp, when no operation of ours has ended since.
  std::shared_ptr<const InstalledSet> Get(const std::string& backend,
                                          const std::string& stamp) const;
  // Keeps set, read at stamp in generation, unless an operation has ended meanwhile.
  void Put(const std::string& backend, const std::string& stamp, uint64_t generation,
           std::shared_ptr<const InstalledSet> set);

 private:
  struct entry {
    std::string stamp;
    uint64_t generation = 0;
    std::shared_ptr<const InstalledSet> set;
  };
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace vendaro::service
