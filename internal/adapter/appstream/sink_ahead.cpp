/*
 * Put, reached through sink_, queues components under mu_ and blocks while depth_ of them wait.
 * Run, on thread_, pops them one at a time and calls next_ with the lock released. Flags record
 * whether each side sleeps, so notify is sent only when someone waits. Components next_ has taken
 * come back through spent_ and are freed on the caller's thread. The first exception from next_
 * empties the queue and is rethrown by Finish after the join.
 */
#include "internal/adapter/appstream/sink_ahead.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace vendaro::appstream {

SinkAhead::SinkAhead(ComponentSink next, size_t depth)
    : next_(std::move(next)),
      depth_(std::max<size_t>(depth, 1)),
      batch_(std::max<size_t>(depth_ / 2, 1)) {
  try {
    // thread_ is started before sink_ is set, so if std::thread throws, sink_ falls back to
    // calling next_ directly on the caller's thread.
    thread_ = std::thread([this] { Run(); });
    sink_ = [this](Component&& c) { Put(std::move(c)); };
  } catch (const std::system_error&) {
    sink_ = next_;
  }
}

SinkAhead::~SinkAhead() {
  try {
    Finish();
  } catch (...) {  // what next_ threw goes with it when nobody asked
  }
}

void SinkAhead::Put(Component&& c) {
  std::vector<Component> spent;  // goes after the lock
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    if (waiting_.size() >= depth_ && !failed_) {
      putter_waits_ = true;
      cv_.wait(lock, [&] { return waiting_.size() < depth_ || failed_; });
      putter_waits_ = false;
    }
    spent.swap(spent_);
    // After a failure, c is dropped instead of queued, so next_ is handed nothing after it threw.
    if (failed_) return;
    waiting_.push_back(std::move(c));
    wake = taker_waits_ && waiting_.size() >= batch_;
  }
  if (wake) cv_.notify_all();
}

void SinkAhead::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (waiting_.empty()) {
      if (done_) return;
      taker_waits_ = true;
      // The taker sleeps until batch_ components wait (depth 8 gives 4) or done_ is set, not on
      // every single hand-over.
      cv_.wait(lock, [&] { return waiting_.size() >= batch_ || done_; });
      taker_waits_ = false;
      continue;
    }
    std::optional<Component> c(std::move(waiting_.front()));
    waiting_.pop_front();
    const bool wake = putter_waits_;
    lock.unlock();
    if (wake) cv_.notify_all();
    std::exception_ptr failed;
    try {
      next_(std::move(*c));
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    // What the component holds goes back on the thread that took it from the heap, where the
    // parser takes it again at once.
    spent_.push_back(std::move(*c));
    if (failed) {
      failed_ = failed;
      waiting_.clear();
      lock.unlock();
      cv_.notify_all();
      lock.lock();
    }
  }
}

void SinkAhead::Finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  spent_.clear();
  if (failed_) std::rethrow_exception(failed_);
}

}  // namespace vendaro::appstream
