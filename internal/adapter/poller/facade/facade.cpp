/*
 * Thin adapters that forward each poller port to the facade or OS-image service, passing the
 * context through unchanged.
 */
#include "internal/adapter/poller/facade/facade.hpp"

namespace vendaro::poller {

platform::Result<std::string> FacadeChecker::ApplyAllUpdates(const platform::Context& ctx) {
  return facade_->ApplyAllUpdates(ctx);
}

platform::Result<std::vector<api::UpdateInfo>> FacadeChecker::CheckUpdates(
    const platform::Context& ctx) {
  auto list = facade_->CheckUpdates(ctx);
  if (!list) return platform::Fail(list.error());
  // A successful check that carries no list (an empty optional) counts as no updates, not as an
  // error.
  return list->value_or(std::vector<api::UpdateInfo>{});
}

platform::Status FacadeChecker::Refresh(const platform::Context& ctx) {
  return facade_->Refresh(ctx);
}

bool FacadeChecker::UpdateInProgress() { return facade_->UpdateInProgress(); }

platform::Result<api::OSStatus> OSServiceUpgrader::CheckUpgrade(const platform::Context& ctx) {
  return os_->CheckUpgrade(ctx);
}

platform::Result<std::string> OSServiceUpgrader::Upgrade(const platform::Context& ctx) {
  return os_->Upgrade(ctx);
}

}  // namespace vendaro::poller
