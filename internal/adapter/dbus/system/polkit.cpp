#include "internal/adapter/dbus/system/polkit.hpp"

#include <gio/gio.h>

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

// (subject, action id, details, flags, cancellation id) with the subject
// ("system-bus-name", {"name": <sender>}).
bus::Variant CheckArgs(const std::string& sender, const std::string& action) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&details, "{sv}", "name", g_variant_new_string(sender.c_str()));
  GVariant* subject = g_variant_new("(sa{sv})", "system-bus-name", &details);
  GVariantBuilder empty;
  g_variant_builder_init(&empty, G_VARIANT_TYPE("a{ss}"));
  return bus::Variant(g_variant_new("(@(sa{sv})sa{ss}us)", subject, action.c_str(), &empty,
                                    kAllowUserInteraction, ""));
}

}  // namespace

Authorizer::Authorizer() : grant_(std::make_shared<Grants>()) {}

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
  auto conn = connection();
  if (!conn) return Fail("authorization unavailable");
  if (isRoot(*conn, sender)) return Ok();
  if (held(sender, action)) return Ok();
  // No lock is held while polkit asks the user; the call has no time-out.
  auto reply = conn->Call(Context::Background(), kPolkitName, kPolkitPath, kPolkitInterface,
                          "CheckAuthorization", CheckArgs(sender, action), "((bba{ss}))");
  if (!reply) return Fail(platform::Wrap("polkit check", reply.error()));
  if (!reply->At(0).At(0).AsBool().value_or(false)) return Fail(api::ErrPermissionDenied());
  hold(sender, action);
  return Ok();
}

bool Authorizer::Held(const std::string& sender, const std::string& action) const {
  return held(sender, action);
}

bool Authorizer::isRoot(bus::Connection& conn, const std::string& sender) const {
  auto reply = conn.Call(Context::Background(), bus::kBusName, bus::kBusPath, bus::kBusInterface,
                         "GetConnectionUnixUser",
                         bus::Variant::Tuple({bus::Variant::String(sender)}), "(u)");
  return reply && reply->At(0).AsUint32() == 0u;
}

bool Authorizer::held(const std::string& sender, const std::string& action) const {
  std::lock_guard lock(grant_->mu);
  auto it = grant_->by_sender.find(sender);
  return it != grant_->by_sender.end() && it->second.contains(action);
}

void Authorizer::hold(const std::string& sender, const std::string& action) {
  std::lock_guard lock(grant_->mu);
  grant_->by_sender[sender].insert(action);
}

void Authorizer::watchDisconnects(bus::Connection& conn) {
  // Only the bus daemon itself may tell us that a client left: the subscription takes
  // NameOwnerChanged from "org.freedesktop.DBus" at its own path and nothing else, so no
  // client can drop (or forge) another client's grants.
  std::weak_ptr<Grants> grants = grant_;
  auto sub = conn.Subscribe(
      {.sender = std::string(bus::kBusName),
       .path = std::string(bus::kBusPath),
       .interface = std::string(bus::kBusInterface),
       .member = "NameOwnerChanged"},
      [grants](const bus::Signal& sig) {
        if (sig.sender != bus::kBusName || sig.path != bus::kBusPath ||
            sig.interface != bus::kBusInterface || sig.member != "NameOwnerChanged" ||
            sig.body.Size() < 3) {
          return;
        }
        std::string name = sig.body.At(0).AsString().value_or("");
        if (!sig.body.At(2).AsString().value_or("").empty()) return;  // changed hands
        if (auto g = grants.lock()) {
          std::lock_guard lock(g->mu);
          g->by_sender.erase(name);
        }
      });
  (void)sub;  // without a watcher, grants live until the daemon stops
}

}  // namespace vendaro::dbus::system
