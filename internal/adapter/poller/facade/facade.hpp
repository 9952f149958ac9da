// The facade and the OS-image service as the poller sees them.
#pragma once

#include <memory>

#include "internal/adapter/poller/ports.hpp"
#include "internal/core/service/os.hpp"
#include "internal/core/service/vendaro.hpp"

namespace vendaro::poller {

// The facade as the poller's checker (refresh, update check, update-all) and busy checker.
class FacadeChecker final : public CheckUpdater, public BusyChecker {
 public:
  explicit FacadeChecker(std::shared_ptr<service::Vendaro> facade) : facade_(std::move(facade)) {}
  platform::Result<std::string> ApplyAllUpdates(const platform::Context& ctx) override;
  platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(
      const platform::Context& ctx) override;
  platform::Status Refresh(const platform::Context& ctx) override;
  bool UpdateInProgress() override;

 private:
  std::shared_ptr<service::Vendaro> facade_;
};

// The OS-image service as the poller's OS upgrader.
class OSServiceUpgrader final : public OSUpgrader {
 public:
  explicit OSServiceUpgrader(std::shared_ptr<service::OSService> os) : os_(std::move(os)) {}
  platform::Result<api::OSStatus> CheckUpgrade(const platform::Context& ctx) override;
  platform::Result<std::string> Upgrade(const platform::Context& ctx) override;

 private:
  std::shared_ptr<service::OSService> os_;
};

}  // namespace vendaro::poller
