// Reports operations to the bus. Nothing waits for delivery; a call while no bus connection
// exists is lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/vendaroapi/types.hpp"

namespace vendaro::port {

class OperationEmitter {
 public:
  virtual ~OperationEmitter() = default;

  // error is empty on success.
  virtual void EmitCompleted(const std::string& operation_id, bool success,
                             const std::string& error) = 0;
  // The operation failed because these packages need their licences accepted; an absent
  // list is sent as null.
  virtual void EmitLicenseRequired(const std::string& operation_id, const api::Backend& backend,
                                   const std::optional<std::vector<std::string>>& packages) = 0;
  // progress from 0 to 1.
  virtual void EmitProgress(const std::string& operation_id, double progress,
                            const std::string& status) = 0;
  virtual void EmitUpdatesAvailable(uint32_t count) = 0;
};

}  // namespace vendaro::port
