#include "internal/adapter/poller/system_remote.hpp"

#include <algorithm>

namespace vendaro::poller {

platform::Result<std::vector<api::UpdateInfo>> SystemRemote::CheckUpdates(
    const platform::Context& ctx) {
  if (!client_) return std::vector<api::UpdateInfo>{};
  auto [c, cancel] = platform::WithTimeout(ctx, limit_);
  auto updates = client_->CheckUpdates(c);
  cancel();
  return updates;
}

bool SystemRemote::UpdateInProgress(const platform::Context& ctx) {
  if (!client_) return false;
  auto [c, cancel] = platform::WithTimeout(ctx, limit_);
  auto ops = client_->ListActiveOperations(c);
  cancel();
  if (!ops) return false;
  return std::any_of(ops->begin(), ops->end(),
                     [](const api::Operation& op) { return op.Type == "update"; });
}

platform::Result<api::OSStatus> SystemOSStatus::Status(const platform::Context& ctx) {
  auto [c, cancel] = platform::WithTimeout(ctx, limit_);
  auto status = client_->Status(c);
  cancel();
  return status;
}

platform::Status SystemRemote::Close() {
  if (!client_) return platform::Ok();
  return client_->Close();
}

std::shared_ptr<SystemRemote> NewSystemRemote() {
  auto client = api::client::NewSystemClient();
  if (!client) return nullptr;
  return std::make_shared<SystemRemote>(std::move(*client));
}

}  // namespace vendaro::poller
