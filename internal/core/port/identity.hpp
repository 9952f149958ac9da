// The catalog map as the facade sees it.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::port {

// What the catalog map knows of one application; any member may be empty.
struct AppInfo {
  std::string Name;
  std::string Summary;
  std::string Homepage;
  std::string IconURL;
};

class IdentityResolver {
 public:
  virtual ~IdentityResolver() = default;

  // The application that group_key names, or nothing when the map does not know it.
  virtual std::optional<AppInfo> Describe(const std::string& group_key) = 0;
  // Offers with equal keys are one application.
  virtual std::string GroupKey(const api::Backend& backend, const std::string& package_id,
                               const std::string& canonical_key) = 0;
  // True drops the whole group from search results.
  virtual bool Hidden(const std::string& group_key) = 0;
  virtual platform::Status Refresh(const platform::Context& ctx) = 0;
  // True drops that single hit before grouping.
  virtual bool Suppressed(const api::Backend& backend, const std::string& package_id) = 0;
};

}  // namespace vendaro::port
