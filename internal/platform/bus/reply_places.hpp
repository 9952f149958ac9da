// Room for large replies that the bus has not taken yet. The bus daemon takes a connection's
// messages one at a time, and one of some megabytes keeps it busy for tens of milliseconds:
// large replies made faster than that only wait in the connection's queue, each holding its
// text and its message, with the records of the calls still at work beside them. A call that
// is likely to answer with a large reply takes a place before it begins and gives it back once
// its reply has been written, so only a few such replies are made or wait at once, and the
// memory of a burst of callers stays that of a few calls. Places are given in the order they
// were asked for. Safe for use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/platform/context.hpp"

namespace vendaro::platform::bus {

// A few large replies at once keep the bus daemon fed: each takes about as long to make as
// the bus takes to pass one on.
inline constexpr std::size_t kLargeReplyPlaces = 4;
// The longest a call waits for a place; then it goes on without one. A place is held from the
// start of a call, so calls stalled in a backend may hold them all: others then lose at most
// this much, and a burst larger than the places keep up with costs memory, not waiting.
inline constexpr std::chrono::seconds kReplyPlaceWait{1};

class ReplyPlaces : public std::enable_shared_from_this<ReplyPlaces> {
 public:
  // Held until the last copy goes.
  using Place = std::shared_ptr<void>;

  explicit ReplyPlaces(std::size_t places = kLargeReplyPlaces);

  // A place, once one is free and those who asked earlier have theirs; none when ctx ends or
  // bound passes first (the call goes on without one).
  Place Take(const Context& ctx, std::chrono::milliseconds bound = kReplyPlaceWait);

  // Places held now, and callers waiting for one (for tests and diagnostics).
  std::size_t Held() const;
  std::size_t Waiting() const;

 private:
  void give_back();

  const std::size_t places_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::size_t held_ = 0;
  std::uint64_t next_ = 0;             // the number the next one who asks draws
  std::deque<std::uint64_t> waiting_;  // the numbers of those waiting, in order
};

}  // namespace vendaro::platform::bus
