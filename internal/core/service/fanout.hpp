// One task per backend for a request that asks several backends at once; the request waits
// for all of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/service/guard.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::service {

template <class T>
struct Outcome {
  api::Backend name;
  platform::Result<T> result;
};

// Calls call(entry) for every entry on a task of its own and waits for all of them. The
// outcomes come in the order the tasks finished; an exception is that backend's error.
// after(outcome), when given, runs on the task once its outcome is known.
template <class T>
std::vector<Outcome<T>> FanOut(const std::vector<namedBackend>& backends,
                               std::function<platform::Result<T>(const namedBackend&)> call,
                               std::function<void(const Outcome<T>&)> after = {}) {
  struct Shared {
    std::function<platform::Result<T>(const namedBackend&)> call;
    std::function<void(const Outcome<T>&)> after;
    std::mutex mu;
    std::condition_variable done;
    std::vector<Outcome<T>> outcomes;
    std::size_t pending = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->call = std::move(call);
  shared->after = std::move(after);
  shared->outcomes.reserve(backends.size());

  const auto task = [](const std::shared_ptr<Shared>& s, const namedBackend& entry) {
    Outcome<T> outcome{entry.name, Guarded([&] { return s->call(entry); })};
    if (s->after) {
      try {
        s->after(outcome);
      } catch (...) {
        // A failed report loses only that report.
      }
    }
    std::lock_guard lock(s->mu);
    s->outcomes.push_back(std::move(outcome));
    if (--s->pending == 0) s->done.notify_all();
  };

  for (const auto& entry : backends) {
    {
      std::lock_guard lock(shared->mu);
      ++shared->pending;
    }
    try {
      std::thread([shared, entry, task] { task(shared, entry); }).detach();
    } catch (const std::system_error&) {
      task(shared, entry);  // no thread to spare: ask this backend here
    }
  }
  std::unique_lock lock(shared->mu);
  shared->done.wait(lock, [&] { return shared->pending == 0; });
  return std::move(shared->outcomes);
}

}  // namespace vendaro::service
