// Cancellation contexts: a stop token, an optional deadline and the reason the context ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/platform/error.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::platform {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends.
  static Context Background();

  bool Done() const;
  // Why the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  // Requested to stop when the context ends (for std::stop_callback and waits).
  std::stop_token StopToken() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, if there is one (never negative).
  std::optional<Duration> Remaining() const;

  // Waits for d; false when the context ended first.
  bool Sleep(Duration d) const;

  // Whom the work is done for (such as "uid 1000"), inherited by every child; empty for the
  // daemon's own work.
  const std::string& Caller() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  friend Context WithCaller(const Context& parent, std::string caller);
  static std::shared_ptr<State> NewChild(const Context& parent);

  std::shared_ptr<State> state_;
};

// A child that ends when cancel is called or the parent ends. Calling cancel more than once
// is harmless.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout);
// A child that ends with the parent and does its work for caller.
Context WithCaller(const Context& parent, std::string caller);

}  // namespace vendaro::platform
