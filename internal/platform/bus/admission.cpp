/*
 * Admits each incoming call by the user behind its sender. A known sender's uid is read from
 * users_; otherwise the call waits in asking_ while the bus is asked once for that sender, and
 * learned then admits or refuses every waiter. An admitted call takes a place counted per uid in
 * held_, and the Ticket's deleter gives it back through leave. mu_ guards every map, and no
 * callback runs while it is held.
 */
#include "internal/platform/bus/admission.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

namespace vendaro::platform::bus {

namespace {

// Callers whose user is remembered; older ones are asked about again.
constexpr std::size_t kRememberedCallers = 4096;

// What to do with the bus daemon's answer.
struct Asking {
  std::function<void(std::optional<uid_t>)> learned;
};

// Owns the Asking from here on, so it is freed after learned runs; a failed call frees its error
// and leaves uid empty.
void OnUser(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Asking> asking(static_cast<Asking*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  std::optional<uid_t> uid;
  if (reply != nullptr) {
    guint32 value = 0;
    g_variant_get(reply, "(u)", &value);
    uid = static_cast<uid_t>(value);
    g_variant_unref(reply);
  } else {
    g_error_free(err);
  }
  asking->learned(uid);
}

}  // namespace

const Error& ErrTooManyRequests() {
  static const Error* err = new Error("too many requests");
  return *err;
}

Admission::Admission(GDBusConnection* conn, CallLimits limits) : conn_(conn), limits_(limits) {}

std::size_t Admission::limit(std::optional<uid_t> uid) const {
  // An unknown uid (an empty optional) is not equal to 0, so it gets the per-user bound.
  return uid == 0u ? limits_.root : limits_.per_user;
}

Admission::Ticket Admission::enter(std::optional<uid_t> uid) {
  std::size_t& held = held_[uid];
  if (const std::size_t bound = limit(uid); bound != 0 && held >= bound) {
    if (held == 0) held_.erase(uid);
    return nullptr;
  }
  ++held;
  // Weak, so an outstanding ticket does not keep the Admission alive, and it gives nothing back
  // once the Admission is gone.
  std::weak_ptr<Admission> self = weak_from_this();
  // Any non-null pointer will do: the ticket's worth is its deleter.
  return Ticket(static_cast<void*>(this), [self, uid](void*) {
    if (auto admission = self.lock()) admission->leave(uid);
  });
}

void Admission::leave(std::optional<uid_t> uid) {
  // The last copy of a ticket may go on any thread, so leave takes mu_ itself; because enter runs
  // under mu_, no ticket may be dropped while mu_ is held.
  std::lock_guard lock(mu_);
  auto it = held_.find(uid);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

std::size_t Admission::Held(std::optional<uid_t> uid) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(uid);
  return it == held_.end() ? 0 : it->second;
}

bool Admission::AdmitKnown(const std::string& sender, const Admitted& admitted,
                           const Refused& refused) {
  Ticket ticket;
  std::optional<uid_t> uid;
  {
    std::lock_guard lock(mu_);
    auto known = users_.find(sender);
    if (known == users_.end()) return false;
    uid = known->second;
    ticket = enter(uid);
  }
  if (ticket) {
    admitted(uid, std::move(ticket));
  } else {
    refused(ErrTooManyRequests());
  }
  return true;
}

void Admission::Admit(const std::string& sender, Admitted admitted, Refused refused) {
  if (AdmitKnown(sender, admitted, refused)) return;
  {
    std::lock_guard lock(mu_);
    // Should the answer about sender have come in just now, the bus is asked once more and
    // its second answer admits these calls.
    auto [waiting, first] = asking_.try_emplace(sender);
    // More waiting calls than any user may have admitted would be refused anyway.
    const bool full = limits_.per_user != 0 && limits_.root != 0 &&
                      waiting->second.size() >= std::max(limits_.per_user, limits_.root);
    if (!full) {
      waiting->second.push_back({std::move(admitted), std::move(refused)});
      if (first) ask(sender);
      return;
    }
  }
  refused(ErrTooManyRequests());
}

void Admission::ask(const std::string& sender) {
  // The callback holds a shared_ptr to this, so the Admission lives until the answer arrives; this
  // needs the Admission to be owned by a shared_ptr.
  auto* asking = new Asking{[self = shared_from_this(), sender](std::optional<uid_t> uid) {
    self->learned(sender, uid);
  }};
  g_dbus_connection_call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixUser",
                         g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, OnUser, asking);
}

void Admission::learned(const std::string& sender, std::optional<uid_t> uid) {
  std::vector<Waiter> waiters;
  std::vector<Ticket> tickets;
  {
    std::lock_guard lock(mu_);
    if (auto it = asking_.find(sender); it != asking_.end()) {
      waiters = std::move(it->second);
      asking_.erase(it);
    }
    // Only a sender new to users_ enters seen_. Past 4096 senders the oldest is forgotten, and its
    // next call asks the bus again. An empty uid is remembered like any other.
    if (users_.emplace(sender, uid).second) {
      seen_.push_back(sender);
      if (seen_.size() > kRememberedCallers) {
        users_.erase(seen_.front());
        seen_.pop_front();
      }
    }
    // Places are taken in waiting order under one lock: with a bound of 1 and three waiters, the
    // first is admitted and the other two are refused.
    for (std::size_t i = 0; i < waiters.size(); ++i) tickets.push_back(enter(uid));
  }
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    if (tickets[i]) {
      waiters[i].admitted(uid, std::move(tickets[i]));
    } else {
      waiters[i].refused(ErrTooManyRequests());
    }
  }
}

}  // namespace vendaro::platform::bus
