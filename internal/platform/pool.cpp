#include "internal/platform/pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace vendaro::platform {

TaskPool::TaskPool(PoolOptions options) : options_(options) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < options_.min_workers; ++i) {
    if (!Spawn()) break;
  }
}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  gone_.wait(lock, [&] { return workers_ == 0; });
}

TaskPool& TaskPool::Default() {
  static auto* pool = [] {
    const std::size_t cpus = std::max(2u, std::thread::hardware_concurrency());
    return new TaskPool(PoolOptions{.min_workers = cpus, .max_workers = 64 * cpus});
  }();
  return *pool;
}

Status TaskPool::Submit(std::function<void()> fn) {
  if (!Enqueue(std::move(fn), false)) return Fail("start task: no worker thread available");
  return Ok();
}

bool TaskPool::TrySubmit(std::function<void()> fn) { return Enqueue(std::move(fn), true); }

bool TaskPool::Enqueue(std::function<void()> fn, bool only_if_free) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Every queued task is matched by a worker that will look at the queue.
  const bool free = waiting_ + starting_ > queue_.size();
  if (free) {
    queue_.push_back(std::move(fn));
    wake_.notify_one();
    return true;
  }
  if (workers_ < options_.max_workers && Spawn()) {
    queue_.push_back(std::move(fn));
    return true;
  }
  if (only_if_free || workers_ == 0) return false;
  queue_.push_back(std::move(fn));
  return true;
}

bool TaskPool::Spawn() {
  try {
    std::thread([this] { Work(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++workers_;
  ++starting_;
  return true;
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  --starting_;
  while (true) {
    if (stopping_) break;
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A task's exception ends that task only.
      }
      fn = nullptr;  // captured state goes before the worker counts as free
      lock.lock();
      continue;
    }
    ++waiting_;
    const bool woken =
        wake_.wait_for(lock, options_.idle, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (!woken && workers_ > options_.min_workers) break;
  }
  --workers_;
  if (workers_ == 0) gone_.notify_all();
}

TaskPool::Stats TaskPool::Snapshot() const {
  std::lock_guard lock(mu_);
  return Stats{
      .workers = workers_, .running = workers_ - waiting_ - starting_, .queued = queue_.size()};
}

}  // namespace vendaro::platform
