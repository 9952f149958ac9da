// Whether the bus client that called a state-changing member may go on: root always passes;
// anyone else is asked about through polkit, and a yes is kept for that client's connection
// and that action until the client leaves the bus.
//
// A polkit check may wait on a dialog for as long as the user takes, so it has no time-out;
// instead it is cancelled when its caller leaves the bus or its own context ends. Every waiting
// check holds one of the pending replies that the bus allows our connection (128 on a system
// bus), so the checks waiting at once stay below kMaxPendingChecks, and each user holds at
// most kMaxPendingPerUser of them and never more than stay free for the others. When none is
// free, a user with no check waiting still reaches polkit: the user with the most gives up its
// newest check, whose caller is told so, and the newcomer's check goes out once polkit has
// dropped that one. Only when every check is of a different user is a newcomer refused.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/platform/bus/connection.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/fair_share.hpp"

namespace vendaro::dbus::system {

// Checks one user may have waiting on polkit; beyond that the caller is refused at once.
inline constexpr int kMaxPendingPerUser = 16;
// Checks waiting on polkit at once, of all users: below the bus's budget of pending replies,
// with room left for the cancels of given-up checks and the daemon's other calls. A check
// given up holds its place until polkit has dropped it, so a newcomer's check that takes it
// over is never pending beside it.
inline constexpr std::size_t kMaxPendingChecks = 100;
// Cancels of given-up checks sent at once: a check's reply is pending at the bus until polkit
// has answered its cancel, so each cancel holds one more pending reply for a moment.
inline constexpr std::size_t kMaxCancelsAtOnce = 16;

class Authorizer {
 public:
  Authorizer();

  // Stores the connection and, the first time only, starts the grant watcher.
  void SetConn(std::shared_ptr<platform::bus::Connection> conn);

  // None when sender may proceed with action; otherwise "authorization unavailable",
  // "polkit check: %w" or api::ErrPermissionDenied() itself. The check ends when ctx ends or
  // the caller leaves the bus; polkit is then told to cancel it.
  platform::Status Authorize(const platform::Context& ctx, const std::string& sender,
                             const std::string& action);
  platform::Status Authorize(const std::string& sender, const std::string& action);

  // Waits, at most bound, until no check is under way; false when one still is. The bus
  // service calls it at shutdown after ending its calls, so that polkit hears of every check
  // given up, and the callers get their answers, before the connection closes.
  bool AwaitChecks(platform::Duration bound) const;

  // A grant is kept for sender and action (for diagnostics and tests).
  bool Held(const std::string& sender, const std::string& action) const;

 private:
  // The user whose check takes over the place of a given-up one, and whether it still waits
  // for it (otherwise the place is given back when the given-up check ends).
  struct Heir {
    std::optional<uid_t> uid;
    bool waiting = true;
  };

  // Grants and waiting checks, shared with the watcher's subscription.
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable idle;  // notified when the last check ends
    std::map<std::string, std::set<std::string>> by_sender;
    // sender -> check number -> the cancel of that check's context
    std::map<std::string, std::map<uint64_t, std::function<void()>>> checks;
    // checks waiting on polkit, by user id (none when unknown)
    platform::FairShare<std::optional<uid_t>> pending{kMaxPendingChecks, kMaxPendingPerUser};
    // the checks of each user that hold a place and may be given up for a newcomer's, by
    // check number, with the cancel of each
    std::map<std::optional<uid_t>, std::map<uint64_t, std::function<void()>>> holding;
    // checks given up for a newcomer's, until they end: their place is the newcomer's
    std::map<uint64_t, Heir> passing;
    std::condition_variable passed;  // notified when a given-up check ends
    std::size_t cancelling = 0;
    std::condition_variable cancel_done;  // notified when a cancel ends
    uint64_t next_check = 0;
  };

  std::shared_ptr<platform::bus::Connection> connection() const;
  std::optional<uid_t> callerUid(const platform::Context& ctx, platform::bus::Connection& conn,
                                 const std::string& sender) const;
  bool held(const std::string& sender, const std::string& action) const;
  void hold(const std::string& sender, const std::string& action);
  uint64_t track(const std::string& sender, std::function<void()> cancel);
  void untrack(const std::string& sender, uint64_t check);
  // Takes a place for check of uid, or has the user with the most give one up and waits, at
  // most a bound, for it; false when there is none for uid (or ctx ended while waiting).
  bool reserve(const platform::Context& ctx, std::optional<uid_t> uid, uint64_t check,
               const std::function<void()>& cancel);
  // Whether check was given up for another user's.
  bool givenUp(uint64_t check) const;
  // Gives back the place of check, or hands it on when the check was given up.
  void release(std::optional<uid_t> uid, uint64_t check);
  // Tells polkit to drop the check with cancellation_id, as soon as a cancel may be sent.
  void cancelCheck(platform::bus::Connection& conn, const std::string& cancellation_id);
  void watchDisconnects(platform::bus::Connection& conn);

  mutable std::mutex conn_mu_;
  std::shared_ptr<platform::bus::Connection> conn_;
  std::once_flag setup_;
  std::shared_ptr<State> state_;
};

std::shared_ptr<Authorizer> NewAuthorizer();

}  // namespace vendaro::dbus::system
