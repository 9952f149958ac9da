/*
 * Passes the poller's remote checks on to the system daemon. Each call takes the current client
 * from its SystemLink, which reconnects when the client is missing or lost. It bounds the call
 * with limit_ through a timeout context and cancels that context once the answer is back. A
 * missing client gives an empty list, false or success, except Status, which fails. The factories
 * build the first client at once and give the link the same builder for reconnecting.
 */
#include "internal/adapter/poller/system_remote.hpp"

#include <algorithm>

namespace vendaro::poller {

namespace {

// A client over the process's shared system-bus connection, or absent.
template <class C>
std::shared_ptr<C> Connected(platform::Result<std::shared_ptr<C>> (*build)()) {
  // A failed build keeps no error; the caller sees only absence.
  auto client = build();
  return client ? std::move(*client) : nullptr;
}

}  // namespace

platform::Result<std::vector<api::UpdateInfo>> SystemRemote::CheckUpdates(
    const platform::Context& ctx) {
  auto client = link_.Get();
  if (!client) return std::vector<api::UpdateInfo>{};
  auto [c, cancel] = platform::WithTimeout(ctx, limit_);
  auto updates = client->CheckUpdates(c);
  // The result is returned as the client gave it, so a timeout surfaces as the client's deadline
  // error.
  cancel();
  return updates;
}

platform::Result<bool> SystemRemote::UpdateInProgress(const platform::Context& ctx) {
  auto client = link_.Get();
  if (!client) return false;
  auto [c, cancel] = platform::WithTimeout(ctx, limit_);
  auto ops = client->ListActiveOperations(c);
  cancel();
  if (!ops) return platform::Fail(ops.error());
  // Only the type counts: a running install alone gives false, while a pending update gives true.
  return std::any_of(ops->begin(), ops->end(),
                     [](const api::Operation& op) { return op.Type == "update"; });
}

platform::Result<api::OSStatus> SystemOSStatus::Status(const platform::Context& ctx) {
  auto client = link_.Get();
  // An OS status has no empty answer, so a missing client must fail.
  if (!client) return platform::Fail("system bus unavailable");
  auto [c, cancel] = platform::WithTimeout(ctx, limit_);
  auto status = client->Status(c);
  cancel();
  return status;
}

platform::Status SystemRemote::Close() {
  auto client = link_.Get();
  if (!client) return platform::Ok();
  return client->Close();
}

std::shared_ptr<SystemRemote> NewSystemRemote() {
  auto connect = [] { return Connected(&api::client::NewSystemClient); };
  auto client = connect();
  if (!client) return nullptr;
  return std::make_shared<SystemRemote>(std::move(client), kSystemCallDeadline, connect);
}

platform::Result<std::shared_ptr<SystemOSStatus>> NewSystemOSStatus() {
  auto client = api::client::NewSystemOSClient();
  if (!client) return platform::Fail(client.error());
  return std::make_shared<SystemOSStatus>(std::move(*client), kSystemCallDeadline, [] {
    return Connected(&api::client::NewSystemOSClient);
  });
}

}  // namespace vendaro::poller
