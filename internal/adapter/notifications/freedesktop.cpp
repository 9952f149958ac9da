/*
 * Sends notifications to the desktop notification service over a bus connection and remembers the
 * ids it gets back. The factories fill in the fields and start the click watcher last. notify
 * packs the Notify arguments and puts each returned id into the shared set, which the click
 * handler reads under the same mutex. NotifyUpdates and NotifyOS choose the texts, Close withdraws
 * a notification, and the destructor ends the click subscription.
 */
#include "internal/adapter/notifications/freedesktop.hpp"

#include <fmt/format.h>

#include "internal/adapter/notifications/body.hpp"

namespace vendaro::notifications {

namespace bus = platform::bus;
using platform::Fail;
using poller::NotificationID;

namespace {

constexpr char kIcon[] = "system-software-update";

}  // namespace

Freedesktop::~Freedesktop() {
  // watch_ is non-zero only after a successful subscription, which also means conn_ was set.
  if (watch_ != 0) conn_->Unsubscribe(watch_);
}

platform::Result<std::shared_ptr<Freedesktop>> NewFreedesktop(
    std::string app_name, std::string desktop_id, std::string launch,
    std::shared_ptr<platform::Logger> logger) {
  auto conn = bus::Connection::Session();
  if (!conn) return Fail(platform::Wrap("session bus", conn.error()));
  return NewFreedesktopOn(std::move(*conn), std::move(app_name), std::move(desktop_id),
                          std::move(launch), std::move(logger));
}

platform::Result<std::shared_ptr<Freedesktop>> NewFreedesktopOn(
    std::shared_ptr<bus::Connection> conn, std::string app_name, std::string desktop_id,
    std::string launch, std::shared_ptr<platform::Logger> logger) {
  // Plain new is used because the constructor is private and out of reach of std::make_shared.
  std::shared_ptr<Freedesktop> n(new Freedesktop());
  n->conn_ = std::move(conn);
  n->app_name_ = std::move(app_name);
  n->desktop_id_ = std::move(desktop_id);
  // Kept in Shared so the click handler, which holds only a weak pointer to it, can read them.
  n->shared_->launch = std::move(launch);
  n->shared_->logger = std::move(logger);
  // Runs after launch is stored, since an empty launch skips the subscription.
  n->watchActions();
  return n;
}

platform::Result<NotificationID> Freedesktop::notify(const platform::Context& ctx,
                                                     NotificationID replaces,
                                                     const std::string& summary,
                                                     const std::string& body) {
  // Built with the bus layer, which repairs text that is not valid UTF-8 (a package name
  // with a stray byte), so the service gets the text rather than a refusal.
  std::vector<std::pair<std::string, bus::Variant>> hints;
  if (!desktop_id_.empty()) hints.emplace_back("desktop-entry", bus::Variant::String(desktop_id_));
  // Notify takes, in order: app name, the id to replace (0 for a new one), icon, summary, body,
  // action key and label pairs, hints, and an expiry in milliseconds, where -1 leaves it to the
  // service.
  const bus::Variant args = bus::Variant::Tuple({
      bus::Variant::String(app_name_),
      bus::Variant::Uint32(replaces),
      bus::Variant::String(kIcon),
      bus::Variant::String(summary),
      bus::Variant::String(body),
      bus::Variant::StringList({"default", "Open"}),
      bus::Variant::VarDict(hints),
      bus::Variant::Int32(-1),
  });
  // The reply signature "(u)" carries the new id; a reply without one is read as 0.
  auto reply = conn_->Call(ctx, kService, kPath, kInterface, "Notify", args, "(u)");
  if (!reply) return Fail(reply.error());
  const NotificationID id = reply->At(0).AsUint32().value_or(0);
  track(id);
  return id;
}

platform::Result<NotificationID> Freedesktop::NotifyUpdates(
    const platform::Context& ctx, const api::Scope&, const std::vector<api::UpdateInfo>& updates,
    NotificationID replaces) {
  // No connection or no updates sends nothing and reports id 0; the scope is not used.
  if (!conn_ || updates.empty()) return 0;
  auto id = notify(ctx, replaces, updatesSummary(updates.size()), formatBody(updates));
  if (!id) return Fail(platform::Wrap("notify", id.error()));
  return id;
}

platform::Result<NotificationID> Freedesktop::NotifyOS(const platform::Context& ctx,
                                                       const api::OSStatus& status,
                                                       NotificationID replaces) {
  if (!conn_) return 0;
  std::string summary, body;
  // A staged image is reported even when another update is also available.
  if (status.Staged) {
    summary = "System update ready";
    body = status.Staged->Version.empty()
               ? "Restart to finish updating velmoraOS."
               : fmt::format("Restart to finish updating velmoraOS to {}.", status.Staged->Version);
  } else if (status.UpdateAvailable) {
    summary = "System update available";
    body = status.AvailableVersion.empty()
               ? "A new version of velmoraOS is available."
               : fmt::format("velmoraOS {} is available.", status.AvailableVersion);
  } else {
    return 0;
  }
  auto id = notify(ctx, replaces, summary, body);
  if (!id) return Fail(platform::Wrap("notify os", id.error()));
  return id;
}

platform::Status Freedesktop::Close(const platform::Context& ctx, NotificationID id) {
  // Id 0 names no notification, so nothing is sent.
  if (!conn_ || id == 0) return platform::Ok();
  auto reply = conn_->Call(ctx, kService, kPath, kInterface, "CloseNotification",
                           bus::Variant::Tuple({bus::Variant::Uint32(id)}));
  if (!reply) return Fail(platform::Wrap("close notification", reply.error()));
  return platform::Ok();
}

void Freedesktop::track(NotificationID id) {
  std::lock_guard lock(shared_->mu);
  shared_->ours.insert(id);
}

bool Freedesktop::owns(NotificationID id) const {
  std::lock_guard lock(shared_->mu);
  return shared_->ours.contains(id);
}

}  // namespace vendaro::notifications
