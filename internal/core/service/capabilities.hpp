// Optional capabilities the facade probes registered backends for, at each call.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/catalogue.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::service {

// Add-ons of an application. Missing: an absent list.
class AddonLister {
 public:
  virtual ~AddonLister() = default;
  virtual platform::Result<std::vector<api::AddonSummary>> ListAddons(
      const platform::Context& ctx, const std::string& package_id) = 0;
};

// The backend's categories. Missing: the backend contributes nothing to the category list.
class CategoryLister {
 public:
  virtual ~CategoryLister() = default;
  virtual platform::Result<std::vector<api::CategoryCount>> ListCategories(
      const platform::Context& ctx) = 0;
};

// Hits of one category. Missing: the backend contributes nothing to a category search.
class CategorySearcher {
 public:
  virtual ~CategorySearcher() = default;
  virtual platform::Result<std::vector<api::SearchResult>> SearchByCategory(
      const platform::Context& ctx, const std::string& category) = 0;
};

// When what the backend has installed last changed, so that its installed list need not be
// read again until it changes. Missing: the list is read at every search grouping.
class InstallationWatcher {
 public:
  virtual ~InstallationWatcher() = default;
  // A text that differs whenever the installed set differs (an installation marker's times, a
  // profile link's target, a table's change count). An error when it cannot be told: then the
  // list is read anew.
  virtual platform::Result<std::string> InstallationStamp() = 0;
};

// What the backend has installed, by id only, for the installed marks of a search: each entry
// of ListInstalled gives its ID and, when not empty and different, its AppID, and it fails
// where ListInstalled fails. Missing: ListInstalled is read for the marks.
class InstalledIDLister {
 public:
  virtual ~InstalledIDLister() = default;
  virtual platform::Result<std::vector<std::string>> ListInstalledIDs(
      const platform::Context& ctx) = 0;
};

// Probed on the backend registered as "nix" only.
class NixPolicySetter {
 public:
  virtual ~NixPolicySetter() = default;
  virtual void SetPolicy(const api::NixPolicy& policy) = 0;
};

// Probed on the backend registered as "brew" only.
class BrewPolicySetter {
 public:
  virtual ~BrewPolicySetter() = default;
  virtual void SetPolicy(const api::BrewPolicy& policy) = 0;
};

// Probed on the backend registered as "appimage" only.
class GitHubTokenSetter {
 public:
  virtual ~GitHubTokenSetter() = default;
  virtual void SetGitHubToken(const std::string& token) = 0;
};

}  // namespace vendaro::service
