// The system daemon as the user daemon's poller sees it: its pending updates join the user's
// own, an update running there holds the user's notification back, and its OS-image status
// is shown to the user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/adapter/poller/ports.hpp"
#include "pkg/vendaroapi/client/client.hpp"

namespace vendaro::poller {

// How long a call to the system daemon may take: a late answer only leaves the system scope
// out of that check, the user's own scope is checked and notified all the same.
inline constexpr std::chrono::seconds kSystemCallDeadline{120};

// A client of the system daemon that follows the system bus: when there is none, or its
// connection was lost, the next use connects again through connect (absent: never). Safe for
// concurrent use.
template <class C>
class SystemLink {
 public:
  using Connect = std::function<std::shared_ptr<C>()>;
  explicit SystemLink(std::shared_ptr<C> client, Connect connect = {})
      : client_(std::move(client)), connect_(std::move(connect)) {}
  // The client to use now; absent while the system bus cannot be reached.
  std::shared_ptr<C> Get() {
    std::lock_guard lock(mu_);
    if ((!client_ || client_->Lost()) && connect_) {
      if (auto fresh = connect_()) client_ = std::move(fresh);
    }
    return client_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<C> client_;
  Connect connect_;
};

class SystemRemote final : public RemoteCheckUpdater, public RemoteBusyChecker {
 public:
  using Link = SystemLink<api::client::SystemClient>;
  // client absent: every check answers nothing (no updates, not busy) and never fails. Each
  // call ends by limit. connect: how a lost or missing client is built again.
  explicit SystemRemote(std::shared_ptr<api::client::SystemClient> client,
                        platform::Duration limit = kSystemCallDeadline, Link::Connect connect = {})
      : link_(std::move(client), std::move(connect)), limit_(limit) {}

  // The system daemon's CheckUpdates, result and error unchanged.
  platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(
      const platform::Context& ctx) override;
  // An "update" among the system daemon's active operations; a failed call returns its error,
  // which the poller takes as false.
  platform::Result<bool> UpdateInProgress(const platform::Context& ctx) override;
  // Ends the client's signal subscription; the shared connection stays open.
  platform::Status Close();

 private:
  Link link_;
  platform::Duration limit_;
};

// The system daemon's OS-image object as the poller's remote OS status.
class SystemOSStatus final : public RemoteOSStatuser {
 public:
  using Link = SystemLink<api::client::SystemOSClient>;
  explicit SystemOSStatus(std::shared_ptr<api::client::SystemOSClient> client,
                          platform::Duration limit = kSystemCallDeadline,
                          Link::Connect connect = {})
      : link_(std::move(client), std::move(connect)), limit_(limit) {}
  platform::Result<api::OSStatus> Status(const platform::Context& ctx) override;

 private:
  Link link_;
  platform::Duration limit_;
};

// Views over the process's shared system-bus connection, which connect again at their next
// call after the bus was lost. Nothing is sent: the system daemon need not be running.
// NewSystemRemote is absent when the system bus cannot be reached now (its calls then answer
// nothing until the bus can be reached); NewSystemOSStatus fails then.
std::shared_ptr<SystemRemote> NewSystemRemote();
platform::Result<std::shared_ptr<SystemOSStatus>> NewSystemOSStatus();

}  // namespace vendaro::poller
