// Process resource limits.
#pragma once

#include <cstdint>

#include "internal/platform/error.hpp"

namespace vendaro::platform {

// Raises the soft limit of open descriptors to the hard limit and returns the new soft limit.
// A daemon with many transfers and child processes at once needs more than the usual 1,024.
Result<uint64_t> RaiseDescriptorLimit();

}  // namespace vendaro::platform
