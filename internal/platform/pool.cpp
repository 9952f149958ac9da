#include "internal/platform/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vendaro::platform {

// Shared with the workers, which keep it alive after the pool itself has gone.
struct TaskPool::State : std::enable_shared_from_this<State> {
  explicit State(PoolOptions o) : options(o) {}

  bool Enqueue(std::function<void()> fn, bool only_if_free);
  // Under mu: starts one more worker; false when the system refused a thread.
  bool Spawn();
  void Work();

  const PoolOptions options;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;   // started and not yet ended
  std::size_t starting = 0;  // started, not yet looking at the queue
  std::size_t waiting = 0;   // looking for a task
  bool stopping = false;
};

TaskPool::TaskPool(PoolOptions options) : state_(std::make_shared<State>(options)) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < options.min_workers; ++i) {
    if (!state_->Spawn()) break;
  }
}

TaskPool::~TaskPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
}

TaskPool& TaskPool::Default() {
  static auto* pool = [] {
    const std::size_t cpus = std::max(2u, std::thread::hardware_concurrency());
    return new TaskPool(PoolOptions{.min_workers = cpus, .max_workers = 64 * cpus});
  }();
  return *pool;
}

Status TaskPool::Submit(std::function<void()> fn) {
  if (!state_->Enqueue(std::move(fn), false)) {
    return Fail("start task: no worker thread available");
  }
  return Ok();
}

bool TaskPool::TrySubmit(std::function<void()> fn) { return state_->Enqueue(std::move(fn), true); }

TaskPool::Stats TaskPool::Snapshot() const {
  std::lock_guard lock(state_->mu);
  return Stats{.workers = state_->workers,
               .running = state_->workers - state_->waiting - state_->starting,
               .queued = state_->queue.size()};
}

bool TaskPool::State::Enqueue(std::function<void()> fn, bool only_if_free) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  // Every queued task is matched by a worker that will look at the queue.
  if (waiting + starting > queue.size()) {
    queue.push_back(std::move(fn));
    wake.notify_one();
    return true;
  }
  if (workers < options.max_workers && Spawn()) {
    queue.push_back(std::move(fn));
    return true;
  }
  if (only_if_free || workers == 0) return false;
  queue.push_back(std::move(fn));
  return true;
}

bool TaskPool::State::Spawn() {
  try {
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++workers;
  ++starting;
  return true;
}

void TaskPool::State::Work() {
  std::unique_lock lock(mu);
  --starting;
  while (!stopping) {
    if (!queue.empty()) {
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A task's exception ends that task only.
      }
      fn = nullptr;  // what the task captured goes before the worker counts as free
      lock.lock();
      continue;
    }
    ++waiting;
    const bool woken =
        wake.wait_for(lock, options.idle, [&] { return stopping || !queue.empty(); });
    --waiting;
    if (!woken && workers > options.min_workers) break;
  }
  --workers;
}

}  // namespace vendaro::platform
