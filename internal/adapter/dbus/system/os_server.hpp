// The OS-image object "/io/velmora/Vendaro/System/OS": status, upgrade check, and upgrade,
// rollback and channel switch, which need "io.velmora.vendaro.manage-os".
#pragma once

#include <memory>

#include "internal/adapter/dbus/emitter.hpp"
#include "internal/adapter/dbus/system/polkit.hpp"
#include "internal/core/service/os.hpp"
#include "internal/platform/bus/connection.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::dbus::system {

inline constexpr const char* kOSObjectPath = "/io/velmora/Vendaro/System/OS";
inline constexpr const char* kOSInterface = "io.velmora.Vendaro.System.OS";
inline constexpr const char* kManageOSAction = "io.velmora.vendaro.manage-os";

class OSServer {
 public:
  OSServer(std::shared_ptr<platform::Logger> logger, std::shared_ptr<service::OSService> os,
           std::shared_ptr<Emitter> emitter, std::shared_ptr<Authorizer> authz);

  // Hands the connection to the OS emitter and the Authorizer and exports the object.
  platform::Status bind(const std::shared_ptr<platform::bus::Connection>& conn);

  platform::bus::Interface Members() const;

 private:
  std::shared_ptr<platform::Logger> logger_;
  std::shared_ptr<service::OSService> os_;
  std::shared_ptr<Emitter> emitter_;
  std::shared_ptr<Authorizer> authz_;
};

std::shared_ptr<OSServer> NewOSServer(std::shared_ptr<platform::Logger> logger,
                                      std::shared_ptr<service::OSService> os,
                                      std::shared_ptr<Emitter> emitter,
                                      std::shared_ptr<Authorizer> authz);

}  // namespace vendaro::dbus::system
