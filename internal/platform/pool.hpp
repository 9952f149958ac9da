// A bounded pool of worker threads with a queue: tasks start in the order they were handed
// in, on a worker that is idle or, below the limit, on a new one; above it they wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "internal/platform/error.hpp"

namespace vendaro::platform {

struct PoolOptions {
  // Kept alive while idle.
  std::size_t min_workers = 0;
  // Never more at once; further tasks wait in the queue.
  std::size_t max_workers = 1;
  // A worker above min_workers ends after waiting this long for a task.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
};

class TaskPool {
 public:
  explicit TaskPool(PoolOptions options);
  // Takes no more tasks, drops the queued ones and waits for the running ones to end and
  // their workers to let go of what the tasks captured: once it returns, no worker touches
  // anything of the pool's tasks. Run on one of the pool's own workers (its last owner went
  // away in a task), it waits for the others only. An owner whose tasks may wait on a
  // context (a daemon's operations) ends those contexts before it lets the pool go.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn. Fails only when no worker exists and none can be started.
  Status Submit(std::function<void()> fn);
  // Hands fn to a worker that takes it at once (an idle one or a new one); false when every
  // worker is busy and the limit is reached, and then fn is not queued.
  bool TrySubmit(std::function<void()> fn);

  struct Stats {
    std::size_t workers = 0;
    std::size_t running = 0;
    std::size_t queued = 0;
  };
  Stats Snapshot() const;

  // Ends the workers above min_workers that wait for a task now, without their idle time, and
  // returns once their threads are gone (or after bound): glibc keeps freed blocks in a cache
  // of each thread, which only the thread's end gives back to the heap.
  void EndIdleWorkers(std::chrono::milliseconds bound = std::chrono::seconds(1));

  // For bus calls, fan-out tasks and timer work: min_workers from the CPU count, room for
  // many tasks that wait on someone else (a polkit dialog, a stalled backend), then a queue.
  static TaskPool& Default();
  // For incoming bus calls, of the same size, apart from Default: the tasks a call starts
  // (fan-out queries) run there, and one caller's stalled queries may fill it; a call never
  // waits behind them for a worker to begin on.
  static TaskPool& Calls();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs fn beside the caller: on a worker of pool that takes it at once, or else on the
// caller's own thread when it waits. Wait (and the destructor) returns once fn has run, so fn
// may use what the caller's scope holds. A worker that has not begun fn by the time the
// caller waits never runs it: the caller does, so a busy or stopping pool only costs the
// overlap.
class Beside {
 public:
  explicit Beside(std::function<void()> fn, TaskPool& pool = TaskPool::Default());
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Returns once fn has run; rethrows what fn threw (once).
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vendaro::platform
