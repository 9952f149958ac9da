// One run of a piece of work shared by everyone who asks for it while it runs: the first
// caller runs it, the later ones wait for that run and get its result (a waiter whose own
// context ends first gets that context's error).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::service {

class SharedRun {
 public:
  platform::Status Do(const platform::Context& ctx, const std::function<platform::Status()>& work);

  // Callers waiting for the run under way (for tests and diagnostics).
  std::size_t Waiters() const;

 private:
  struct Run {
    std::mutex mu;
    std::condition_variable_any done_cv;
    bool done = false;
    std::size_t waiters = 0;
    platform::Status result = platform::Ok();
  };

  mutable std::mutex mu_;
  std::shared_ptr<Run> current_;  // the run under way, if any
};

}  // namespace vendaro::service
