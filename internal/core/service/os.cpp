/*
 * Serves OS-image requests over a manager port. Status and the upgrade check are direct calls,
 * each bounded by its deadline, while upgrade, rollback and channel switch become tracked
 * operations in the shared operation table. The busy test covers all three OS operation types, and
 * start holds a lock across that test and Begin, so two requests cannot both pass the test before
 * either is recorded. The deadlines sit behind their own lock, so SetQueryDeadlines can replace
 * them while queries run.
 */
#include "internal/core/service/os.hpp"

#include <array>
#include <string_view>

#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::service {

namespace {

// The only channel names SwitchChannel accepts.
constexpr std::array<std::string_view, 3> kChannels = {"stable", "beta", "canary"};
// Operation types that count as an OS operation under way: any one of them pending or running
// makes a new OS operation fail.
constexpr std::array<std::string_view, 3> kOSTypes = {
    api::kOperationOSUpgrade, api::kOperationOSRollback, api::kOperationOSSwitch};

}  // namespace

OSService::OSService(std::shared_ptr<port::OSManager> mgr, std::shared_ptr<Operations> ops)
    : mgr_(std::move(mgr)), ops_(std::move(ops)) {}

std::shared_ptr<OSService> NewOSService(std::shared_ptr<port::OSManager> mgr,
                                        std::shared_ptr<Operations> ops) {
  return std::make_shared<OSService>(std::move(mgr), std::move(ops));
}

void OSService::SetQueryDeadlines(QueryDeadlines deadlines) {
  std::lock_guard lock(deadlines_mu_);
  deadlines_ = deadlines;
}

// refresh picks the deadline used by CheckUpgrade; otherwise it picks the query deadline used by
// Status.
platform::Duration OSService::deadline(bool refresh) const {
  std::lock_guard lock(deadlines_mu_);
  return refresh ? deadlines_.refresh : deadlines_.query;
}

platform::Result<api::OSStatus> OSService::Status(const platform::Context& ctx) {
  if (!mgr_) return platform::Fail(api::ErrOSManagerUnavailable());
  // The manager call runs under a child context that ends at the deadline or when ctx ends. cancel
  // is called once the result is in, to release that context.
  auto [c, cancel] = platform::WithTimeout(ctx, deadline(false));
  auto status = mgr_->Status(c);
  cancel();
  return status;
}

platform::Result<api::OSStatus> OSService::CheckUpgrade(const platform::Context& ctx) {
  if (!mgr_) return platform::Fail(api::ErrOSManagerUnavailable());
  auto [c, cancel] = platform::WithTimeout(ctx, deadline(true));
  auto status = mgr_->CheckUpgrade(c);
  cancel();
  return status;
}

// Asks the table once per type; each call takes the table's lock separately.
bool OSService::osBusy() const {
  for (auto type : kOSTypes) {
    if (ops_->HasActive(std::string(type))) return true;
  }
  return false;
}

platform::Result<std::string> OSService::start(const platform::Context& ctx,
                                               const api::OperationType& type, Body body) {
  if (!mgr_) return platform::Fail(api::ErrOSManagerUnavailable());
  std::string id;
  {
    // Holding start_mu_ across osBusy and Begin makes the check and the recording one step for
    // every caller of start. A request that comes second sees the new pending record and is
    // refused.
    std::lock_guard lock(start_mu_);
    if (osBusy()) return platform::Fail(api::ErrOSOperationInProgress());
    // Begin without a context, so OS operations are not counted against any caller's bound.
    id = ops_->Begin(type, "", "", api::kScopeSystem);
  }
  // Run is called outside the lock. The body is handed the operation id so the manager call can be
  // tied to this operation.
  ops_->Run(ctx, id,
            [body = std::move(body), id](const platform::Context& c) { return body(c, id); });
  return id;
}

platform::Result<std::string> OSService::Upgrade(const platform::Context& ctx) {
  return start(ctx, api::kOperationOSUpgrade,
               [mgr = mgr_](const platform::Context& c, const std::string& id) {
                 return mgr->Upgrade(c, id);
               });
}

platform::Result<std::string> OSService::Rollback(const platform::Context& ctx) {
  return start(ctx, api::kOperationOSRollback,
               [mgr = mgr_](const platform::Context& c, const std::string& id) {
                 return mgr->Rollback(c, id);
               });
}

platform::Result<std::string> OSService::SwitchChannel(const platform::Context& ctx,
                                                       const std::string& channel) {
  bool known = false;
  // Exact match against the three names; anything else, the empty string included, is refused
  // before the manager is asked anything.
  for (auto c : kChannels) known = known || c == channel;
  if (!known)
    return platform::Fail(
        platform::Errorf("unknown release channel {}", platform::QuoteCut(channel)));
  // This early busy check avoids a status query while an OS operation is under way; start checks
  // again under its lock.
  if (osBusy()) return platform::Fail(api::ErrOSOperationInProgress());
  auto status = Status(ctx);
  if (!status) return platform::Fail(status.error());
  // Without a booted image there is no base from which to build the new image reference.
  if (!status->Booted || status->Booted->Image.empty()) {
    return platform::Fail(api::ErrOSManagerUnavailable());
  }
  const std::string base = api::imageBase(status->Booted->Image);
  // The channel becomes the tag after the base: a base of "img" with channel "beta" gives
  // "img:beta". An empty base yields an empty image, which is passed on to Switch as it is.
  const std::string image = base.empty() ? std::string() : base + ":" + channel;
  return start(ctx, api::kOperationOSSwitch,
               [mgr = mgr_, image](const platform::Context& c, const std::string& id) {
                 return mgr->Switch(c, id, image);
               });
}

}  // namespace vendaro::service
