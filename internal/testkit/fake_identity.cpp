/*
 * Answers each IdentityResolver query from the maps and sets the test fills, all under one mutex.
 * An unknown key gives no description. An unknown hit keeps its canonical key. Refresh only counts
 * the call and replays the scripted error.
 */
#include "internal/testkit/fake_identity.hpp"

namespace vendaro::testkit {

void FakeIdentityResolver::SetGroupKey(const api::Backend& backend, const std::string& id,
                                       std::string key) {
  std::lock_guard lock(mu_);
  // A later key for the same (backend, id) replaces the earlier one.
  keys_[{backend, id}] = std::move(key);
}

void FakeIdentityResolver::SetAppInfo(const std::string& key, port::AppInfo info) {
  std::lock_guard lock(mu_);
  infos_[key] = std::move(info);
}

void FakeIdentityResolver::Hide(const std::string& key) {
  std::lock_guard lock(mu_);
  // Hiding a key twice is the same as hiding it once, because hidden_ is a set.
  hidden_.insert(key);
}

void FakeIdentityResolver::Suppress(const api::Backend& backend, const std::string& id) {
  std::lock_guard lock(mu_);
  suppressed_.insert({backend, id});
}

void FakeIdentityResolver::FailRefresh(std::optional<platform::Error> err) {
  std::lock_guard lock(mu_);
  // nullopt makes Refresh succeed again. An error stays until it is replaced.
  refresh_err_ = std::move(err);
}

int FakeIdentityResolver::Refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

std::optional<port::AppInfo> FakeIdentityResolver::Describe(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = infos_.find(key);
  if (it == infos_.end()) return std::nullopt;
  return it->second;
}

std::string FakeIdentityResolver::GroupKey(const api::Backend& backend, const std::string& id,
                                           const std::string& canonical) {
  std::lock_guard lock(mu_);
  auto it = keys_.find({backend, id});
  // With no key set for (backend, id), the canonical argument comes back unchanged, so GroupKey(b,
  // "x", "x") returns "x".
  return it == keys_.end() ? canonical : it->second;
}

bool FakeIdentityResolver::Hidden(const std::string& key) {
  std::lock_guard lock(mu_);
  return hidden_.contains(key);
}

platform::Status FakeIdentityResolver::Refresh(const platform::Context&) {
  std::lock_guard lock(mu_);
  // The count goes up before the scripted error is checked, so failed refreshes also show in
  // Refreshes.
  ++refreshes_;
  if (refresh_err_) return platform::Fail(*refresh_err_);
  return platform::Ok();
}

bool FakeIdentityResolver::Suppressed(const api::Backend& backend, const std::string& id) {
  std::lock_guard lock(mu_);
  return suppressed_.contains({backend, id});
}

}  // namespace vendaro::testkit
