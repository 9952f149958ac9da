// The user daemon's bus service: the facade on the session bus under "io.velmora.Vendaro.User",
// every member of the system daemon's main object without authorization, and four more.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/adapter/dbus/emitter.hpp"
#include "internal/core/port/facade.hpp"
#include "internal/platform/bus/connection.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::dbus::user {

inline constexpr const char* kBusName = "io.velmora.Vendaro.User";
inline constexpr const char* kObjectPath = "/io/velmora/Vendaro/User";
inline constexpr const char* kInterface = "io.velmora.Vendaro.User";

// Where Start gets its connection: the process's shared session connection by default.
using Connector = std::function<platform::Result<std::shared_ptr<platform::bus::Connection>>()>;

class Server {
 public:
  Server(std::shared_ptr<platform::Logger> logger, std::shared_ptr<port::VendaroFacade> facade,
         std::shared_ptr<Emitter> emitter, Connector connect = platform::bus::Connection::Session);

  // Connects ("connecting to session bus: %w"), hands the connection to the emitter, exports
  // the object and its introspection, then takes the name ("requesting bus name: %w",
  // "bus name %q already taken"), so the first caller never meets a missing object.
  platform::Status Start();
  // Releases the name and closes the connection; no error when never started.
  platform::Status Stop();

  // The object's members (exported by Start).
  platform::bus::Interface Members() const;

 private:
  std::shared_ptr<platform::Logger> logger_;
  std::shared_ptr<port::VendaroFacade> vendaro_;
  std::shared_ptr<Emitter> emitter_;
  Connector connect_;
  std::mutex mu_;  // conn_
  std::shared_ptr<platform::bus::Connection> conn_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::Logger> logger,
                                  std::shared_ptr<port::VendaroFacade> facade,
                                  std::shared_ptr<Emitter> emitter);

}  // namespace vendaro::dbus::user
