// Admission of incoming calls by the user behind the caller's connection: one user has at most
// a bounded number of calls in flight and queued at once; beyond it a call is refused at once
// with "too many requests", so that no user's flood makes another user's calls wait. The user
// id comes from the bus daemon (GetConnectionUnixUser), asked once per connection without
// blocking the loop; calls that arrive meanwhile wait for that one answer. Safe for use from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/platform/error.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace vendaro::platform::bus {

// "too many requests"
const Error& ErrTooManyRequests();

struct CallLimits {
  std::size_t per_user = 0;  // calls of one user in flight and queued; 0: no bound
  std::size_t root = 0;      // the same for user id 0 (root); 0: no bound
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // The place of an admitted call, given back when the last copy goes.
  using Ticket = std::shared_ptr<void>;
  // The caller's user id (none when the bus could not tell) and its ticket.
  using Admitted = std::function<void(std::optional<uid_t> uid, Ticket ticket)>;
  using Refused = std::function<void(const Error& err)>;

  Admission(GDBusConnection* conn, CallLimits limits);

  // Admits or refuses one call of sender; runs on the loop thread, and so do admitted and
  // refused (at once, or when the bus has told the caller's user).
  void Admit(const std::string& sender, Admitted admitted, Refused refused);
  // The same, at once and on the calling thread, for a sender whose user is known already;
  // false, and neither is run, when it is not (then Admit asks the bus).
  bool AdmitKnown(const std::string& sender, const Admitted& admitted, const Refused& refused);

  // Calls of uid in flight and queued (for tests and diagnostics).
  std::size_t Held(std::optional<uid_t> uid) const;

 private:
  struct Waiter {
    Admitted admitted;
    Refused refused;
  };
  // Under mu_: takes a place for uid, or none when its bound is reached.
  Ticket enter(std::optional<uid_t> uid);
  void leave(std::optional<uid_t> uid);
  // Asks the bus daemon for sender's user; the answer comes to learned on the loop thread.
  void ask(const std::string& sender);
  void learned(const std::string& sender, std::optional<uid_t> uid);
  std::size_t limit(std::optional<uid_t> uid) const;

  GDBusConnection* conn_;
  const CallLimits limits_;
  mutable std::mutex mu_;
  std::map<std::optional<uid_t>, std::size_t> held_;
  // The user of each caller seen lately (unique names are never reused), oldest first.
  std::unordered_map<std::string, std::optional<uid_t>> users_;
  std::deque<std::string> seen_;
  // Calls of callers whose user the bus is being asked about.
  std::unordered_map<std::string, std::vector<Waiter>> asking_;
};

}  // namespace vendaro::platform::bus
