/*
 * Builds and exports the OS object. Members assembles the interface: CheckUpgrade, Ping and Status
 * run without a gate, while Rollback, SwitchChannel and Upgrade need kManageOSAction. Each handler
 * forwards to the shared OSService. Bind wires the connection into the emitter and Authorizer
 * first, then exports the object and its introspection at kOSObjectPath.
 */
#include "internal/adapter/dbus/system/os_server.hpp"

#include "internal/adapter/dbus/system/members.hpp"
#include "internal/platform/bus/introspect.hpp"

namespace vendaro::dbus::system {

namespace bus = platform::bus;
using platform::Context;
using platform::Fail;

// A null logger falls back to the default logger, so logger_ is never null; os_ is dereferenced by
// the handlers unchecked.
OSServer::OSServer(std::shared_ptr<platform::Logger> logger, std::shared_ptr<service::OSService> os,
                   std::shared_ptr<Emitter> emitter, std::shared_ptr<Authorizer> authz)
    : logger_(logger ? std::move(logger) : platform::Logger::Default()),
      os_(std::move(os)),
      emitter_(std::move(emitter)),
      authz_(std::move(authz)) {}

std::shared_ptr<OSServer> NewOSServer(std::shared_ptr<platform::Logger> logger,
                                      std::shared_ptr<service::OSService> os,
                                      std::shared_ptr<Emitter> emitter,
                                      std::shared_ptr<Authorizer> authz) {
  return std::make_shared<OSServer>(std::move(logger), std::move(os), std::move(emitter),
                                    std::move(authz));
}

bus::Interface OSServer::Members() const {
  // The handlers capture a copy of the service pointer and a background context, so the service
  // calls run under neither the bus call's context nor this server's lifetime.
  auto os = os_;
  auto ctx = Context::Background();
  return bus::Interface{
      kOSInterface,
      {
          Member("CheckUpgrade", "", "s",
                 [os, ctx](const Args&) { return JSONResult(os->CheckUpgrade(ctx)); }),
          PingMember(),
          Member(
              "Rollback", "", "s", [os, ctx](const Args&) { return TextResult(os->Rollback(ctx)); },
              authz_, kManageOSAction),
          Member("Status", "", "s", [os, ctx](const Args&) { return JSONResult(os->Status(ctx)); }),
          Member(
              "SwitchChannel", "s", "s",
              [os, ctx](const Args& a) { return TextResult(os->SwitchChannel(ctx, a[0])); }, authz_,
              kManageOSAction),
          Member(
              "Upgrade", "", "s", [os, ctx](const Args&) { return TextResult(os->Upgrade(ctx)); },
              authz_, kManageOSAction),
      }};
}

platform::Status OSServer::bind(const std::shared_ptr<bus::Connection>& conn) {
  // These run before the export because a gated call that arrives once the object is online needs
  // an Authorizer with a connection; otherwise it gets "authorization unavailable".
  if (emitter_) emitter_->SetConn(conn);
  if (authz_) authz_->SetConn(conn);  // the grant watcher is started only once
  if (auto id = conn->Export(kOSObjectPath, Members()); !id) {
    return Fail(platform::Wrap("exporting os object", id.error()));
  }
  if (auto id = conn->Export(kOSObjectPath, bus::Introspectable(kOSObjectPath)); !id) {
    return Fail(platform::Wrap("exporting os introspectable", id.error()));
  }
  logger_->Info("vendaro-system OS interface online", {{"interface", kOSInterface}});
  return platform::Ok();
}

}  // namespace vendaro::dbus::system
