// Room for large replies that the bus has not taken yet. The bus daemon takes a connection's
// messages one at a time, and one of some megabytes keeps it busy for tens of milliseconds:
// large replies made faster than that only wait in the connection's queue, each holding its
// text and its message, with the records of the calls still at work beside them. A call that
// is likely to answer with a large reply takes a place before it begins and gives it back once
// its reply has been written, so only a few such replies are made or wait at once, and the
// memory of a burst of callers stays that of a few calls. Each user has places of its own,
// given in the order that user's calls asked for them: one user's burst, or its calls stalled
// in a backend, never make another user's calls wait. Safe for use from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/platform/context.hpp"
#include "internal/platform/fair_share.hpp"

namespace vendaro::platform::bus {

// A few large replies at once keep the bus daemon fed: each takes about as long to make as
// the bus takes to pass one on.
inline constexpr std::size_t kLargeReplyPlaces = 4;
// The longest a call waits for a place; then it goes on without one. A place is held from the
// start of a call, so a user's calls stalled in a backend may hold all of its places: its other
// calls then lose at most this much, and a burst larger than the places keep up with costs memory,
// not waiting.
inline constexpr std::chrono::seconds kReplyPlaceWait{1};

class ReplyPlaces : public std::enable_shared_from_this<ReplyPlaces> {
 public:
  // Held until the last copy goes.
  using Place = std::shared_ptr<void>;

  // places: how many each user has.
  explicit ReplyPlaces(std::size_t places = kLargeReplyPlaces);

  // One of uid's places (none: a caller whose user is not known), once one is free and that
  // user's calls that asked earlier have theirs; none when ctx ends or bound passes first (the
  // call goes on without one).
  Place Take(const Context& ctx, std::optional<uid_t> uid,
             std::chrono::milliseconds bound = kReplyPlaceWait);

  // uid's places held now, and its calls waiting for one (for tests and diagnostics).
  std::size_t Held(std::optional<uid_t> uid) const;
  std::size_t Waiting(std::optional<uid_t> uid) const;

 private:
  void give_back(std::optional<uid_t> uid);

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  FairShare<std::optional<uid_t>> held_;  // no bound in all: each user has places of its own
  std::uint64_t next_ = 0;                // the number the next one who asks draws
  // The numbers of each user's calls waiting, in order; a user awaiting none has no entry.
  std::map<std::optional<uid_t>, std::deque<std::uint64_t>> waiting_;
};

}  // namespace vendaro::platform::bus
