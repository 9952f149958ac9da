#include "internal/adapter/dbus/user/server.hpp"

#include <vector>

#include "internal/platform/bus/introspect.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::dbus::user {

namespace bus = platform::bus;
using platform::Fail;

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
  return std::make_shared<Server>(std::move(logger), std::move(facade), std::move(emitter));
}

platform::Status Server::Start() {
  auto conn = connect_();
  if (!conn) return Fail(platform::Wrap("connecting to session bus", conn.error()));
  {
    std::lock_guard lock(mu_);
    conn_ = *conn;
  }
  if (emitter_) emitter_->SetConn(*conn);

  std::vector<uint64_t> exported;
  auto undo = [&] {
    for (uint64_t id : exported) (*conn)->Unexport(id);
  };
  auto main = (*conn)->Export(kObjectPath, Members());
  if (!main) return Fail(platform::Wrap("exporting object", main.error()));
  exported.push_back(*main);
  auto intro = (*conn)->Export(kObjectPath, bus::Introspectable(kObjectPath));
  if (!intro) {
    undo();
    return Fail(platform::Wrap("exporting introspectable", intro.error()));
  }
  exported.push_back(*intro);

  auto reply = (*conn)->RequestName(kBusName);
  if (!reply) {
    undo();
    return Fail(platform::Wrap("requesting bus name", reply.error()));
  }
  if (*reply != bus::RequestNameReply::kPrimaryOwner) {
    undo();
    return Fail(platform::Errorf("bus name {} already taken", platform::GoQuote(kBusName)));
  }
  logger_->Info("vendaro-user online", {{"service", kBusName}});
  return platform::Ok();
}

platform::Status Server::Stop() {
  std::shared_ptr<bus::Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return platform::Ok();
  if (auto st = conn->ReleaseName(kBusName); !st) {
    logger_->Warn("release name failed", {{"error", st.error()}});
  }
  return conn->Close();
}

}  // namespace vendaro::dbus::user
