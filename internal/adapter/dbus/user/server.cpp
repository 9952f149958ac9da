/*
 * Runs the user daemon's bus service. Start gets a connection through the injected connector and
 * records it under the mutex so that Stop can find it. It then gives the connection to the
 * emitter, exports the object and only after that takes the well-known name. Stop releases the
 * name and closes whatever connection Start recorded.
 */
#include "internal/adapter/dbus/user/server.hpp"

#include <vector>

#include "internal/adapter/dbus/service.hpp"

namespace vendaro::dbus::user {

namespace bus = platform::bus;
using platform::Fail;

// A null logger falls back to the default logger, so logger_ is never null afterwards; the other
// pointers are kept as given, null included.
Server::Server(std::shared_ptr<platform::Logger> logger,
               std::shared_ptr<port::VendaroFacade> facade, std::shared_ptr<Emitter> emitter,
               Connector connect)
    : logger_(logger ? std::move(logger) : platform::Logger::Default()),
      vendaro_(std::move(facade)),
      emitter_(std::move(emitter)),
      connect_(std::move(connect)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::Logger> logger,
                                  std::shared_ptr<port::VendaroFacade> facade,
                                  std::shared_ptr<Emitter> emitter) {
  // No connector is passed, so this server uses the header's default, the process's session
  // connection.
  return std::make_shared<Server>(std::move(logger), std::move(facade), std::move(emitter));
}

platform::Status Server::Start() {
  auto conn = connect_();
  if (!conn) return Fail(platform::Wrap("connecting to session bus", conn.error()));
  {
    std::lock_guard lock(mu_);
    conn_ = *conn;
  }
  // The emitter gets the connection before the name is taken, so it is ready before any caller can
  // reach the object by name.
  if (emitter_) emitter_->SetConn(*conn);

  std::vector<uint64_t> exported;
  if (auto st = ExportObject(**conn, kObjectPath, Members(), exported); !st) {
    // Whatever was exported before the failure is withdrawn, so nothing answers on a server that
    // failed to start; conn_ stays set, so a later Stop still releases and closes it.
    Unexport(**conn, exported);
    return Fail(st.error());
  }
  if (auto st = OwnName(**conn, kBusName); !st) {
    Unexport(**conn, exported);
    return Fail(st.error());
  }
  logger_->Info("vendaro-user online", {{"service", kBusName}});
  return platform::Ok();
}

platform::Status Server::Stop() {
  std::shared_ptr<bus::Connection> conn;
  {
    // The pointer is copied under the lock and used outside it, so closing the connection does not
    // hold mu_.
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  // If Start never got a connection, conn_ is null and Stop succeeds without touching any bus.
  if (!conn) return platform::Ok();
  return ReleaseAndClose(*conn, kBusName, *logger_);
}

}  // namespace vendaro::dbus::user
