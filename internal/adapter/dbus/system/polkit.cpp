#include "internal/adapter/dbus/system/polkit.hpp"

#include <gio/gio.h>

#include <chrono>
#include <iterator>
#include <stop_token>
#include <vector>

#include "internal/platform/on_exit.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::dbus::system {

namespace bus = platform::bus;
using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kAllowUserInteraction = 1;
// Telling polkit to drop a check is answered at once; the bound only guards a stuck polkit.
constexpr auto kCancelBound = std::chrono::seconds(10);
// A newcomer waits this long at most for a given-up check to end: its cancel is sent and
// answered within kCancelBound.
constexpr auto kGiveWayBound = 3 * kCancelBound;

const platform::Error& ErrGivenUp() {
  static const platform::Error err("given up to make room for another user's check");
  return err;
}

// (subject, action id, details, flags, cancellation id) with the subject
// ("system-bus-name", {"name": <sender>}).
bus::Variant CheckArgs(const std::string& sender, const std::string& action,
                       const std::string& cancellation_id) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&details, "{sv}", "name", g_variant_new_string(sender.c_str()));
  GVariant* subject = g_variant_new("(sa{sv})", "system-bus-name", &details);
  GVariantBuilder empty;
  g_variant_builder_init(&empty, G_VARIANT_TYPE("a{ss}"));
  return bus::Variant(g_variant_new("(@(sa{sv})sa{ss}us)", subject, action.c_str(), &empty,
                                    kAllowUserInteraction, cancellation_id.c_str()));
}

}  // namespace

Authorizer::Authorizer() : state_(std::make_shared<State>()) {}

std::shared_ptr<Authorizer> NewAuthorizer() { return std::make_shared<Authorizer>(); }

void Authorizer::SetConn(std::shared_ptr<bus::Connection> conn) {
  {
    std::lock_guard lock(conn_mu_);
    conn_ = conn;
  }
  if (conn) std::call_once(setup_, [&] { watchDisconnects(*conn); });
}

std::shared_ptr<bus::Connection> Authorizer::connection() const {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

Status Authorizer::Authorize(const std::string& sender, const std::string& action) {
  return Authorize(Context::Background(), sender, action);
}

Status Authorizer::Authorize(const Context& ctx, const std::string& sender,
                             const std::string& action) {
  auto conn = connection();
  if (!conn) return Fail("authorization unavailable");
  // The check is known before the bus is asked about the caller: a caller that is still
  // there when the bus answers can only leave afterwards, and its leaving then cancels this.
  auto [check_ctx, cancel] = platform::WithCancel(ctx);
  const uint64_t check = track(sender, cancel);
  platform::OnExit untracked{[&] { untrack(sender, check); }};

  auto uid = callerUid(check_ctx, *conn, sender);
  if (uid == 0u) return Ok();  // root passes and nothing is cached
  if (auto ended = check_ctx.Err()) return Fail(platform::Wrap("polkit check", *ended));
  // A unique name whose user the bus does not know has left (or never was): nobody waits
  // for the answer, so polkit is not asked.
  if (!uid && g_dbus_is_unique_name(sender.c_str())) return Fail(api::ErrPermissionDenied());
  if (held(sender, action)) return Ok();
  if (!reserve(check_ctx, uid, check, cancel)) {
    if (auto ended = check_ctx.Err()) return Fail(platform::Wrap("polkit check", *ended));
    return Fail(api::ErrPermissionDenied());
  }
  platform::OnExit released{[&] { release(uid, check); }};

  // No lock is held while polkit asks the user; the call has no time-out of its own.
  const std::string cancellation_id = "vendaro-authz-" + std::to_string(check);
  auto reply =
      conn->Call(check_ctx, kPolkitName, kPolkitPath, kPolkitInterface, "CheckAuthorization",
                 CheckArgs(sender, action, cancellation_id), "((bba{ss}))");
  // We stopped waiting; polkit still holds the check (and its dialog) until told.
  if (!reply && check_ctx.Done()) cancelCheck(*conn, cancellation_id);
  if (!reply && givenUp(check)) return Fail(platform::Wrap("polkit check", ErrGivenUp()));
  if (!reply) return Fail(platform::Wrap("polkit check", reply.error()));
  if (!reply->At(0).At(0).AsBool().value_or(false)) return Fail(api::ErrPermissionDenied());
  hold(sender, action);
  return Ok();
}

void Authorizer::cancelCheck(bus::Connection& conn, const std::string& cancellation_id) {
  const auto until = std::chrono::steady_clock::now() + kCancelBound;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->cancel_done.wait_until(lock, until,
                                        [&] { return state_->cancelling < kMaxCancelsAtOnce; })) {
      return;  // polkit drops the check when our connection closes
    }
    ++state_->cancelling;
  }
  auto [bounded, done] = platform::WithDeadline(Context::Background(), until);
  (void)conn.Call(bounded, kPolkitName, kPolkitPath, kPolkitInterface, "CancelCheckAuthorization",
                  bus::Variant::Tuple({bus::Variant::String(cancellation_id)}));
  done();
  std::lock_guard lock(state_->mu);
  --state_->cancelling;
  state_->cancel_done.notify_one();
}

bool Authorizer::AwaitChecks(platform::Duration bound) const {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, bound, [&] { return state_->checks.empty(); });
}

bool Authorizer::Held(const std::string& sender, const std::string& action) const {
  return held(sender, action);
}

std::optional<uid_t> Authorizer::callerUid(const Context& ctx, bus::Connection& conn,
                                           const std::string& sender) const {
  auto reply =
      conn.Call(ctx, bus::kBusName, bus::kBusPath, bus::kBusInterface, "GetConnectionUnixUser",
                bus::Variant::Tuple({bus::Variant::String(sender)}), "(u)");
  if (!reply) return std::nullopt;
  auto uid = reply->At(0).AsUint32();
  if (!uid) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

bool Authorizer::held(const std::string& sender, const std::string& action) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->by_sender.find(sender);
  return it != state_->by_sender.end() && it->second.contains(action);
}

void Authorizer::hold(const std::string& sender, const std::string& action) {
  std::lock_guard lock(state_->mu);
  state_->by_sender[sender].insert(action);
}

uint64_t Authorizer::track(const std::string& sender, std::function<void()> cancel) {
  std::lock_guard lock(state_->mu);
  const uint64_t check = state_->next_check++;
  state_->checks[sender][check] = std::move(cancel);
  return check;
}

void Authorizer::untrack(const std::string& sender, uint64_t check) {
  std::lock_guard lock(state_->mu);
  auto it = state_->checks.find(sender);
  if (it == state_->checks.end()) return;
  it->second.erase(check);
  if (it->second.empty()) state_->checks.erase(it);
  if (state_->checks.empty()) state_->idle.notify_all();
}

bool Authorizer::reserve(const Context& ctx, std::optional<uid_t> uid, uint64_t check,
                         const std::function<void()>& cancel) {
  State& s = *state_;
  // Declared before the lock, so that it is gone only once the lock is: its callback takes it.
  std::stop_callback woken(ctx.StopToken(), [&s] {
    std::lock_guard lock(s.mu);
    s.passed.notify_all();
  });
  std::unique_lock lock(s.mu);
  if (s.pending.TryTake(uid)) {
    s.holding[uid][check] = cancel;
    return true;
  }
  auto yielder = s.pending.Yielder(uid);
  if (!yielder) return false;
  // The yielder holds at least two places, and at most one place of a user is outside holding
  // (a check waiting for a given-up one's, or that place after it stopped waiting): one of
  // them is in holding.
  auto theirs = s.holding.find(*yielder);
  if (theirs == s.holding.end()) return false;
  auto newest = std::prev(theirs->second.end());
  const uint64_t given = newest->first;
  const std::function<void()> give_up = std::move(newest->second);
  theirs->second.erase(newest);
  if (theirs->second.empty()) s.holding.erase(theirs);
  s.pending.Pass(*yielder, uid);
  s.passing[given] = Heir{.uid = uid};

  lock.unlock();
  give_up();  // its own task tells polkit, answers its caller and then hands the place on
  lock.lock();
  s.passed.wait_for(lock, kGiveWayBound, [&] { return !s.passing.contains(given) || ctx.Done(); });
  if (auto it = s.passing.find(given); it != s.passing.end()) {
    it->second.waiting = false;
    return false;
  }
  s.holding[uid][check] = cancel;
  return true;
}

bool Authorizer::givenUp(uint64_t check) const {
  std::lock_guard lock(state_->mu);
  return state_->passing.contains(check);
}

void Authorizer::release(std::optional<uid_t> uid, uint64_t check) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (auto it = s.holding.find(uid); it != s.holding.end()) {
    it->second.erase(check);
    if (it->second.empty()) s.holding.erase(it);
  }
  auto given = s.passing.find(check);
  if (given == s.passing.end()) {
    s.pending.Give(uid);
    return;
  }
  // The place is the heir's already; when the heir stopped waiting, nobody holds it.
  if (!given->second.waiting) s.pending.Give(given->second.uid);
  s.passing.erase(given);
  s.passed.notify_all();
}

void Authorizer::watchDisconnects(bus::Connection& conn) {
  // Only the bus daemon itself may tell us that a client left: the subscription takes
  // NameOwnerChanged from "org.freedesktop.DBus" at its own path and nothing else, so no
  // client can drop (or forge) another client's grants or checks.
  std::weak_ptr<State> state = state_;
  auto sub = conn.Subscribe({.sender = std::string(bus::kBusName),
                             .path = std::string(bus::kBusPath),
                             .interface = std::string(bus::kBusInterface),
                             .member = "NameOwnerChanged"},
                            [state](const bus::Signal& sig) {
                              if (sig.sender != bus::kBusName || sig.path != bus::kBusPath ||
                                  sig.interface != bus::kBusInterface ||
                                  sig.member != "NameOwnerChanged" || sig.body.Size() < 3) {
                                return;
                              }
                              std::string name = sig.body.At(0).AsString().value_or("");
                              if (!sig.body.At(2).AsString().value_or("").empty())
                                return;  // changed hands
                              auto s = state.lock();
                              if (!s) return;
                              std::vector<std::function<void()>> cancels;
                              {
                                std::lock_guard lock(s->mu);
                                s->by_sender.erase(name);
                                if (auto it = s->checks.find(name); it != s->checks.end()) {
                                  for (auto& [check, cancel] : it->second)
                                    cancels.push_back(cancel);
                                }
                              }
                              // The checks' own tasks tell polkit; here their waits only end.
                              for (auto& cancel : cancels) cancel();
                            });
  (void)sub;  // without a watcher, grants live until the daemon stops
}

}  // namespace vendaro::dbus::system
