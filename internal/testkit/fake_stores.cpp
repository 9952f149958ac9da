/*
 * Two in-memory stores, each behind its own mutex. FakePriorityProvider keeps one rule set that
 * Save and Reset replace and Load returns. FakeSettingsStore appends each saved record and keeps
 * secrets by (scope, name). Both count their writes or keep them in lists for the test to read
 * back.
 */
#include "internal/testkit/fake_stores.hpp"

namespace vendaro::testkit {

FakePriorityProvider::FakePriorityProvider(api::Priority rules) : rules_(std::move(rules)) {}

void FakePriorityProvider::SetRules(api::Priority rules) {
  std::lock_guard lock(mu_);
  rules_ = std::move(rules);
}

void FakePriorityProvider::FailLoad(std::optional<platform::Error> err) {
  std::lock_guard lock(mu_);
  load_err_ = std::move(err);
}

void FakePriorityProvider::FailSave(std::optional<platform::Error> err) {
  std::lock_guard lock(mu_);
  save_err_ = std::move(err);
}

std::vector<api::Priority> FakePriorityProvider::Saved() const {
  std::lock_guard lock(mu_);
  return saved_;
}

int FakePriorityProvider::Resets() const {
  std::lock_guard lock(mu_);
  return resets_;
}

int FakePriorityProvider::Loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

platform::Result<api::EffectivePriority> FakePriorityProvider::Load() {
  std::lock_guard lock(mu_);
  ++loads_;
  // loads_ counts failed loads too.
  if (load_err_) return platform::Fail(*load_err_);
  api::EffectivePriority eff;
  // Only the Priority part of the result is filled. Any fields EffectivePriority adds stay
  // default-constructed.
  static_cast<api::Priority&>(eff) = rules_;
  return eff;
}

platform::Status FakePriorityProvider::Reset() {
  std::lock_guard lock(mu_);
  ++resets_;
  // Reset always succeeds and is not added to saved_. It restores the defaults and bumps the
  // counter.
  rules_ = api::DefaultPriority();
  return platform::Ok();
}

platform::Status FakePriorityProvider::Save(const api::Priority& rules) {
  std::lock_guard lock(mu_);
  // A failed Save leaves both rules_ and saved_ unchanged.
  if (save_err_) return platform::Fail(*save_err_);
  saved_.push_back(rules);
  rules_ = rules;
  return platform::Ok();
}

void FakeSettingsStore::FailSave(std::optional<platform::Error> err) {
  std::lock_guard lock(mu_);
  save_err_ = std::move(err);
}

void FakeSettingsStore::FailSaveSecret(std::optional<platform::Error> err) {
  std::lock_guard lock(mu_);
  secret_err_ = std::move(err);
}

std::vector<std::pair<api::Scope, api::DaemonSettings>> FakeSettingsStore::Saved() const {
  std::lock_guard lock(mu_);
  return saved_;
}

std::optional<std::string> FakeSettingsStore::Secret(const api::Scope& scope,
                                                     const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find({scope, name});
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

int FakeSettingsStore::SecretWrites() const {
  std::lock_guard lock(mu_);
  return secret_writes_;
}

void FakeSettingsStore::OnSave(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_save_ = std::move(fn);
}

platform::Status FakeSettingsStore::Save(const api::Scope& scope,
                                         const api::DaemonSettings& settings) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // The hook is copied under the lock and run after the lock is released, so it can block or
    // call Saved. The error is checked after the hook, so a hook that calls FailSave affects this
    // same Save.
    hook = on_save_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  if (save_err_) return platform::Fail(*save_err_);
  saved_.emplace_back(scope, settings);
  return platform::Ok();
}

platform::Status FakeSettingsStore::SaveSecret(const api::Scope& scope, const std::string& name,
                                               const std::string& value) {
  std::lock_guard lock(mu_);
  // A failed write is not counted in secret_writes_.
  if (secret_err_) return platform::Fail(*secret_err_);
  ++secret_writes_;
  // An empty value removes the secret but still counts as a write. For example, SaveSecret(s, "t",
  // "x") followed by SaveSecret(s, "t", "") leaves Secret(s, "t") as nullopt and SecretWrites() as
  // 2.
  if (value.empty()) {
    secrets_.erase({scope, name});
  } else {
    secrets_[{scope, name}] = value;
  }
  return platform::Ok();
}

}  // namespace vendaro::testkit
