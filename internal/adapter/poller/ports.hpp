// What the poller needs of the facade, the OS service, the desktop notifier and the system
// daemon seen from the user daemon. Each daemon fills in the ones it has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/catalogue.hpp"
#include "pkg/vendaroapi/os.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::poller {

// A desktop notification id; 0 means that none is shown.
using NotificationID = uint32_t;

class CheckUpdater {
 public:
  virtual ~CheckUpdater() = default;
  virtual platform::Result<std::string> ApplyAllUpdates(const platform::Context& ctx) = 0;
  virtual platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(
      const platform::Context& ctx) = 0;
  virtual platform::Status Refresh(const platform::Context& ctx) = 0;
};

class RemoteCheckUpdater {
 public:
  virtual ~RemoteCheckUpdater() = default;
  virtual platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(
      const platform::Context& ctx) = 0;
};

class OSUpgrader {
 public:
  virtual ~OSUpgrader() = default;
  virtual platform::Result<api::OSStatus> CheckUpgrade(const platform::Context& ctx) = 0;
  virtual platform::Result<std::string> Upgrade(const platform::Context& ctx) = 0;
};

class RemoteOSStatuser {
 public:
  virtual ~RemoteOSStatuser() = default;
  virtual platform::Result<api::OSStatus> Status(const platform::Context& ctx) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual platform::Status Close(const platform::Context& ctx, NotificationID id) = 0;
  // replace: the id of the notification to replace, or 0.
  virtual platform::Result<NotificationID> NotifyOS(const platform::Context& ctx,
                                                    const api::OSStatus& status,
                                                    NotificationID replace) = 0;
  virtual platform::Result<NotificationID> NotifyUpdates(
      const platform::Context& ctx, const api::Scope& scope,
      const std::vector<api::UpdateInfo>& updates, NotificationID replace) = 0;
};

class BusyChecker {
 public:
  virtual ~BusyChecker() = default;
  virtual bool UpdateInProgress() = 0;
};

class RemoteBusyChecker {
 public:
  virtual ~RemoteBusyChecker() = default;
  // The poller takes a failure as "no update in progress"; the error only tells it whether
  // the other daemon missed its deadline.
  virtual platform::Result<bool> UpdateInProgress(const platform::Context& ctx) = 0;
};

}  // namespace vendaro::poller
