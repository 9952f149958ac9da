// The system daemon as the user daemon's poller sees it: its pending updates join the user's
// own, an update running there holds the user's notification back, and its OS-image status
// is shown to the user.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "internal/adapter/poller/ports.hpp"
#include "pkg/vendaroapi/client/client.hpp"

namespace vendaro::poller {

// How long a call to the system daemon may take: a late answer only leaves the system scope
// out of that check, the user's own scope is checked and notified all the same.
inline constexpr std::chrono::seconds kSystemCallDeadline{120};

class SystemRemote final : public RemoteCheckUpdater, public RemoteBusyChecker {
 public:
  // client absent: every check answers nothing (no updates, not busy) and never fails. Each
  // call ends by limit.
  explicit SystemRemote(std::shared_ptr<api::client::SystemClient> client,
                        platform::Duration limit = kSystemCallDeadline)
      : client_(std::move(client)), limit_(limit) {}

  // The system daemon's CheckUpdates, result and error unchanged.
  platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(
      const platform::Context& ctx) override;
  // An "update" among the system daemon's active operations; a failed call answers false.
  bool UpdateInProgress(const platform::Context& ctx) override;
  // Ends the client's signal subscription; the shared connection stays open.
  platform::Status Close();

 private:
  std::shared_ptr<api::client::SystemClient> client_;
  platform::Duration limit_;
};

// The system daemon's OS-image object as the poller's remote OS status.
class SystemOSStatus final : public RemoteOSStatuser {
 public:
  explicit SystemOSStatus(std::shared_ptr<api::client::SystemOSClient> client,
                          platform::Duration limit = kSystemCallDeadline)
      : client_(std::move(client)), limit_(limit) {}
  platform::Result<api::OSStatus> Status(const platform::Context& ctx) override;

 private:
  std::shared_ptr<api::client::SystemOSClient> client_;
  platform::Duration limit_;
};

// A view over the process's shared system-bus connection; absent when the system bus cannot
// be reached. Nothing is sent: the system daemon need not be running.
std::shared_ptr<SystemRemote> NewSystemRemote();

}  // namespace vendaro::poller
