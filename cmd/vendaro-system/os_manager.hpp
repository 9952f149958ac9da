// The OS-image manager handed to the OS service.
#pragma once

#include <memory>

#include "internal/core/port/emitter.hpp"
#include "internal/core/port/os.hpp"

namespace vendaro::cmd::system {

// Until the bootc manager is wired in, a manager that answers every request with
// "os manager unavailable".
std::shared_ptr<port::OSManager> NewOSManager(std::shared_ptr<port::OperationEmitter> os_emitter);

}  // namespace vendaro::cmd::system
