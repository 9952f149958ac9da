// OS-image requests of the system daemon: status, upgrade check, and upgrade, rollback and
// channel switch as tracked operations of which at most one is pending or running.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/port/port.hpp"
#include "internal/core/service/deadlines.hpp"
#include "internal/core/service/operations.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/os.hpp"

namespace vendaro::service {

// Without a manager every request fails with ErrOSManagerUnavailable.
class OSService {
 public:
  OSService(std::shared_ptr<port::OSManager> mgr, std::shared_ptr<Operations> ops);

  // Each runs under its deadline: the query one for Status, the refresh one for the check.
  platform::Result<api::OSStatus> Status(const platform::Context& ctx);
  platform::Result<api::OSStatus> CheckUpgrade(const platform::Context& ctx);
  // Replaces the deadlines (tests use short ones).
  void SetQueryDeadlines(QueryDeadlines deadlines);
  // Each returns the id of the started operation, or ErrOSOperationInProgress while another
  // OS operation is pending or running.
  platform::Result<std::string> Upgrade(const platform::Context& ctx);
  platform::Result<std::string> Rollback(const platform::Context& ctx);
  // channel: "stable", "beta" or "canary".
  platform::Result<std::string> SwitchChannel(const platform::Context& ctx,
                                              const std::string& channel);

 private:
  bool osBusy() const;
  platform::Duration deadline(bool refresh) const;
  // The busy test and Begin as one step, then Run.
  using Body = std::function<platform::Status(const platform::Context&, const std::string& id)>;
  platform::Result<std::string> start(const platform::Context& ctx, const api::OperationType& type,
                                      Body body);

  std::shared_ptr<port::OSManager> mgr_;
  std::shared_ptr<Operations> ops_;
  std::mutex start_mu_;
  mutable std::mutex deadlines_mu_;
  QueryDeadlines deadlines_;
};

std::shared_ptr<OSService> NewOSService(std::shared_ptr<port::OSManager> mgr,
                                        std::shared_ptr<Operations> ops);

}  // namespace vendaro::service
