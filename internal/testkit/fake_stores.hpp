// Fake priority provider and settings store: they keep what they are given, can be told to
// fail, and let a test read back what was saved.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/service/priority_provider.hpp"
#include "internal/core/service/settings_store.hpp"
#include "pkg/vendaroapi/vendaroapi.hpp"

namespace vendaro::testkit {

class FakePriorityProvider : public service::PriorityProvider {
 public:
  explicit FakePriorityProvider(api::Priority rules = api::DefaultPriority());

  void SetRules(api::Priority rules);
  // Load fails with err from now on (nullopt: succeeds again).
  void FailLoad(std::optional<platform::Error> err);
  void FailSave(std::optional<platform::Error> err);
  std::vector<api::Priority> Saved() const;
  int Resets() const;
  int Loads() const;

  platform::Result<api::EffectivePriority> Load() override;
  platform::Status Reset() override;
  platform::Status Save(const api::Priority& rules) override;

 private:
  mutable std::mutex mu_;
  api::Priority rules_;
  std::optional<platform::Error> load_err_;
  std::optional<platform::Error> save_err_;
  std::vector<api::Priority> saved_;
  int resets_ = 0;
  int loads_ = 0;
};

class FakeSettingsStore : public service::SettingsStore {
 public:
  void FailSave(std::optional<platform::Error> err);
  void FailSaveSecret(std::optional<platform::Error> err);
  // Runs fn inside every Save, outside the store's lock, before it answers.
  void OnSave(std::function<void()> fn);
  // Every saved settings record, in order, with its scope.
  std::vector<std::pair<api::Scope, api::DaemonSettings>> Saved() const;
  // The stored secret; nullopt when absent or removed.
  std::optional<std::string> Secret(const api::Scope& scope, const std::string& name) const;
  int SecretWrites() const;

  platform::Status Save(const api::Scope& scope, const api::DaemonSettings& settings) override;
  platform::Status SaveSecret(const api::Scope& scope, const std::string& name,
                              const std::string& value) override;

 private:
  mutable std::mutex mu_;
  std::optional<platform::Error> save_err_;
  std::optional<platform::Error> secret_err_;
  std::function<void()> on_save_;
  std::vector<std::pair<api::Scope, api::DaemonSettings>> saved_;
  std::map<std::pair<api::Scope, std::string>, std::string> secrets_;
  int secret_writes_ = 0;
};

}  // namespace vendaro::testkit
