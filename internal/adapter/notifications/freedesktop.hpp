// The desktop notifier of the user daemon: pending updates and new OS images shown through
// org.freedesktop.Notifications on the session bus; clicking one starts the front end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/poller/ports.hpp"
#include "internal/platform/bus/connection.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::notifications {

inline constexpr char kService[] = "org.freedesktop.Notifications";
inline constexpr char kPath[] = "/org/freedesktop/Notifications";
inline constexpr char kInterface[] = "org.freedesktop.Notifications";

class Freedesktop : public poller::Notifier {
 public:
  ~Freedesktop() override;
  Freedesktop(const Freedesktop&) = delete;
  Freedesktop& operator=(const Freedesktop&) = delete;

  // Nothing is sent for an empty list (id 0). "notify: %w" on failure.
  platform::Result<poller::NotificationID> NotifyUpdates(
      const platform::Context& ctx, const api::Scope& scope,
      const std::vector<api::UpdateInfo>& updates, poller::NotificationID replaces) override;
  // A staged image asks for a restart, an available one is announced; otherwise nothing is
  // sent (id 0). "notify os: %w" on failure.
  platform::Result<poller::NotificationID> NotifyOS(const platform::Context& ctx,
                                                    const api::OSStatus& status,
                                                    poller::NotificationID replaces) override;
  // Nothing is sent for id 0. "close notification: %w" on failure.
  platform::Status Close(const platform::Context& ctx, poller::NotificationID id) override;

  // Whether the service gave us this id (ids are kept for the life of the notifier).
  bool owns(poller::NotificationID id) const;

 private:
  friend platform::Result<std::shared_ptr<Freedesktop>> NewFreedesktopOn(
      std::shared_ptr<platform::bus::Connection> conn, std::string app_name, std::string desktop_id,
      std::string launch, std::shared_ptr<platform::Logger> logger);

  // What the action watcher shares with the notifier.
  struct Shared {
    std::string launch;
    std::shared_ptr<platform::Logger> logger;
    mutable std::mutex mu;
    std::set<poller::NotificationID> ours;
  };

  Freedesktop() = default;
  platform::Result<poller::NotificationID> notify(const platform::Context& ctx,
                                                  poller::NotificationID replaces,
                                                  const std::string& summary,
                                                  const std::string& body);
  void track(poller::NotificationID id);
  void watchActions();
  static void launchGUI(const Shared& shared);

  std::shared_ptr<platform::bus::Connection> conn_;
  std::string app_name_;
  std::string desktop_id_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  uint64_t watch_ = 0;  // the ActionInvoked subscription, 0 when none
};

// The notifier on the process's shared session connection ("session bus: %w").
// launch empty: clicks are not watched.
platform::Result<std::shared_ptr<Freedesktop>> NewFreedesktop(
    std::string app_name, std::string desktop_id, std::string launch,
    std::shared_ptr<platform::Logger> logger);

// The same on a given connection.
platform::Result<std::shared_ptr<Freedesktop>> NewFreedesktopOn(
    std::shared_ptr<platform::bus::Connection> conn, std::string app_name, std::string desktop_id,
    std::string launch, std::shared_ptr<platform::Logger> logger);

}  // namespace vendaro::notifications
