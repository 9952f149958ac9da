// The system daemon's bus service: the main object, which forwards every member to the
// facade, and (when present) the OS-image object, on the shared system-bus connection under
// the name "io.velmora.Vendaro.System".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/adapter/dbus/emitter.hpp"
#include "internal/adapter/dbus/system/os_server.hpp"
#include "internal/adapter/dbus/system/polkit.hpp"
#include "internal/core/port/facade.hpp"
#include "internal/platform/bus/connection.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::dbus::system {

inline constexpr const char* kBusName = "io.velmora.Vendaro.System";
inline constexpr const char* kObjectPath = "/io/velmora/Vendaro/System";
inline constexpr const char* kInterface = "io.velmora.Vendaro.System";
inline constexpr const char* kManageSystemAction = "io.velmora.vendaro.manage-system";
// Calls one user may have in flight and queued at once, over both objects; beyond it a call
// fails at once with "too many requests". Root (the administrator's tools) may have more.
inline constexpr std::size_t kMaxCallsPerUser = 32;
inline constexpr std::size_t kMaxCallsOfRoot = 128;

class Server {
 public:
  // osServer may be null.
  Server(std::shared_ptr<platform::Logger> logger, std::shared_ptr<port::VendaroFacade> facade,
         std::shared_ptr<Emitter> emitter, std::shared_ptr<OSServer> osServer,
         std::shared_ptr<Authorizer> authz);

  // Connects, exports both objects and then takes the name, so the first caller never meets
  // a missing object.
  platform::Status Start();
  // Releases the name and closes the connection.
  platform::Status Stop();

  // The main object's members (exported by Start).
  platform::bus::Interface Members() const;

 private:
  std::shared_ptr<platform::Logger> logger_;
  std::shared_ptr<port::VendaroFacade> facade_;
  std::shared_ptr<Emitter> emitter_;
  std::shared_ptr<OSServer> osServer_;
  std::shared_ptr<Authorizer> authz_;
  std::mutex mu_;  // conn_
  std::shared_ptr<platform::bus::Connection> conn_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::Logger> logger,
                                  std::shared_ptr<port::VendaroFacade> facade,
                                  std::shared_ptr<Emitter> emitter,
                                  std::shared_ptr<OSServer> osServer,
                                  std::shared_ptr<Authorizer> authz);

}  // namespace vendaro::dbus::system
