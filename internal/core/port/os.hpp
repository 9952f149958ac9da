// The OS-image manager of the system daemon.
#pragma once

#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/os.hpp"

namespace vendaro::port {

class OSManager {
 public:
  virtual ~OSManager() = default;

  virtual platform::Result<api::OSStatus> CheckUpgrade(const platform::Context& ctx) = 0;
  // Runs as an "os-rollback" operation and reports progress under operation_id.
  virtual platform::Status Rollback(const platform::Context& ctx,
                                    const std::string& operation_id) = 0;
  // Booted is present with a non-empty Image whenever an image is booted.
  virtual platform::Result<api::OSStatus> Status(const platform::Context& ctx) = 0;
  virtual platform::Status Switch(const platform::Context& ctx, const std::string& operation_id,
                                  const std::string& image) = 0;
  virtual platform::Status Upgrade(const platform::Context& ctx,
                                   const std::string& operation_id) = 0;
};

}  // namespace vendaro::port
