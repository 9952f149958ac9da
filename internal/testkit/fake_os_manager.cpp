/*
 * Every call first goes through FakeCore::Enter, which records it and may fail it or run its hook.
 * Status and CheckUpgrade then return the status set last. Rollback, Switch and Upgrade only
 * record their operation id and arguments.
 */
#include "internal/testkit/fake_os_manager.hpp"

namespace vendaro::testkit {

void FakeOSManager::SetStatus(api::OSStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

// Builds a fresh status, so anything set earlier with SetStatus is dropped. Only the booted
// deployment is filled in.
void FakeOSManager::SetBooted(const std::string& image) {
  api::OSStatus status;
  status.Booted = api::OSDeployment{};
  status.Booted->Image = image;
  status.Booted->Booted = true;
  SetStatus(std::move(status));
}

platform::Result<api::OSStatus> FakeOSManager::CheckUpgrade(const platform::Context&) {
  auto st = Enter("CheckUpgrade", {});
  // A scripted failure returns before status_ is read. The lock is taken only after Enter has
  // released it, so a hook may call SetStatus.
  if (!st) return platform::Fail(st.error());
  std::lock_guard lock(mu_);
  return status_;
}

platform::Status FakeOSManager::Rollback(const platform::Context&, const std::string& op) {
  return Enter("Rollback", {op});
}

platform::Result<api::OSStatus> FakeOSManager::Status(const platform::Context&) {
  auto st = Enter("Status", {});
  if (!st) return platform::Fail(st.error());
  std::lock_guard lock(mu_);
  return status_;
}

platform::Status FakeOSManager::Switch(const platform::Context&, const std::string& op,
                                       const std::string& image) {
  return Enter("Switch", {op, image});
}

platform::Status FakeOSManager::Upgrade(const platform::Context&, const std::string& op) {
  return Enter("Upgrade", {op});
}

}  // namespace vendaro::testkit
