#include "internal/adapter/dbus/system/server.hpp"

#include <chrono>

#include "internal/adapter/dbus/facade_members.hpp"
#include "internal/adapter/dbus/service.hpp"
#include "internal/adapter/dbus/system/members.hpp"

namespace vendaro::dbus::system {

namespace bus = platform::bus;
using platform::Fail;

namespace {

// Each given-up check tells polkit at once; the bound only guards a stuck polkit.
constexpr auto kStopChecksBound = std::chrono::seconds(5);

}  // namespace

Server::Server(std::shared_ptr<platform::Logger> logger,
               std::shared_ptr<port::VendaroFacade> facade, std::shared_ptr<Emitter> emitter,
               std::shared_ptr<OSServer> osServer, std::shared_ptr<Authorizer> authz)
    : logger_(logger ? std::move(logger) : platform::Logger::Default()),
      facade_(std::move(facade)),
      emitter_(std::move(emitter)),
      osServer_(std::move(osServer)),
      authz_(std::move(authz)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::Logger> logger,
                                  std::shared_ptr<port::VendaroFacade> facade,
                                  std::shared_ptr<Emitter> emitter,
                                  std::shared_ptr<OSServer> osServer,
                                  std::shared_ptr<Authorizer> authz) {
  return std::make_shared<Server>(std::move(logger), std::move(facade), std::move(emitter),
                                  std::move(osServer), std::move(authz));
}

bus::Interface Server::Members() const {
  return bus::Interface{kInterface,
                        FacadeMembers(facade_, Authorized(authz_, kManageSystemAction))};
}

platform::Status Server::Start() {
  auto conn = bus::Connection::System();
  if (!conn) return Fail(platform::Wrap("connecting to system bus", conn.error()));
  {
    std::lock_guard lock(mu_);
    conn_ = *conn;
  }
  if (authz_) authz_->SetConn(*conn);
  if (emitter_) emitter_->SetConn(*conn);
  (*conn)->LimitCalls({.per_user = kMaxCallsPerUser, .root = kMaxCallsOfRoot});

  // Every object answers before the name is taken: a caller that sees the name never meets
  // a missing object.
  std::vector<uint64_t> exported;
  auto fail = [&](const platform::Error& err) -> platform::Status {
    Unexport(**conn, exported);
    return Fail(err);
  };
  if (auto st = ExportObject(**conn, kObjectPath, Members(), exported); !st) {
    return fail(st.error());
  }
  if (osServer_) {
    if (auto st = osServer_->bind(*conn); !st) {
      return fail(platform::Wrap("exporting os interface", st.error()));
    }
  }
  if (auto st = OwnName(**conn, kBusName); !st) return fail(st.error());
  logger_->Info("vendaro-system online", {{"service", kBusName}});
  return platform::Ok();
}

platform::Status Server::Stop() {
  std::shared_ptr<bus::Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return platform::Ok();
  // Calls waiting on polkit are given up first, while the connection is still open: polkit
  // is told to drop each check and its caller gets an error, not a vanished daemon.
  conn->EndCalls();
  if (authz_ && !authz_->AwaitChecks(kStopChecksBound)) {
    logger_->Warn("authorization checks still under way at stop");
  }
  return ReleaseAndClose(*conn, kBusName, *logger_);
}

}  // namespace vendaro::dbus::system
