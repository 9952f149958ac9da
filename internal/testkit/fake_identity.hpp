// A fake catalog map: group keys, descriptions, hidden groups and suppressed hits set by the
// test; an unknown hit keeps its canonical key.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "internal/core/port/identity.hpp"

namespace vendaro::testkit {

// A fake resolver that answers only from its setters. It has no FakeCore, so it records no calls
// and offers no FailOn or OnCall. Refresh is the only method that can fail.
class FakeIdentityResolver : public port::IdentityResolver {
 public:
  void SetGroupKey(const api::Backend& backend, const std::string& id, std::string key);
  void SetAppInfo(const std::string& key, port::AppInfo info);
  void Hide(const std::string& key);
  void Suppress(const api::Backend& backend, const std::string& id);
  void FailRefresh(std::optional<platform::Error> err);
  int Refreshes() const;

  std::optional<port::AppInfo> Describe(const std::string& key) override;
  std::string GroupKey(const api::Backend& backend, const std::string& id,
                       const std::string& canonical) override;
  bool Hidden(const std::string& key) override;
  platform::Status Refresh(const platform::Context& ctx) override;
  bool Suppressed(const api::Backend& backend, const std::string& id) override;

 private:
  // Guards every field below, so setters and queries may run on different threads.
  mutable std::mutex mu_;
  // Group keys by (backend, id). An absent pair falls back to the canonical key passed to
  // GroupKey.
  std::map<std::pair<api::Backend, std::string>, std::string> keys_;
  std::map<std::string, port::AppInfo> infos_;
  std::set<std::string> hidden_;
  // Hits for which Suppressed answers true. Nothing removes a pair once it is added.
  std::set<std::pair<api::Backend, std::string>> suppressed_;
  std::optional<platform::Error> refresh_err_;
  // Counts Refresh calls, failed ones included.
  int refreshes_ = 0;
};

}  // namespace vendaro::testkit
