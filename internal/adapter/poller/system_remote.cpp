#include "internal/adapter/poller/system_remote.hpp"

#include <algorithm>

namespace vendaro::poller {

platform::Result<std::vector<api::UpdateInfo>> SystemRemote::CheckUpdates(
    const platform::Context& ctx) {
  if (!client_) return std::vector<api::UpdateInfo>{};
  return client_->CheckUpdates(ctx);
}

bool SystemRemote::UpdateInProgress(const platform::Context& ctx) {
  if (!client_) return false;
  auto ops = client_->ListActiveOperations(ctx);
  if (!ops) return false;
  return std::any_of(ops->begin(), ops->end(),
                     [](const api::Operation& op) { return op.Type == "update"; });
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
