#include "internal/adapter/appstream/sink_ahead.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace vendaro::appstream {

SinkAhead::SinkAhead(ComponentSink next, size_t depth)
    : next_(std::move(next)), depth_(std::max<size_t>(depth, 1)) {
  try {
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
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiting_.size() < depth_ || failed_; });
  if (failed_) return;
  waiting_.push_back(std::move(c));
  lock.unlock();
  cv_.notify_all();
}

void SinkAhead::Run() {
  while (true) {
    std::optional<Component> c;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !waiting_.empty() || done_; });
      if (waiting_.empty()) return;
      c.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    cv_.notify_all();
    std::exception_ptr failed;
    try {
      next_(std::move(*c));
    } catch (...) {
      failed = std::current_exception();
    }
    // What the component holds goes back outside the lock.
    c.reset();
    if (failed) {
      std::lock_guard lock(mu_);
      failed_ = failed;
      waiting_.clear();
    }
    if (failed) cv_.notify_all();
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
  if (failed_) std::rethrow_exception(failed_);
}

}  // namespace vendaro::appstream
