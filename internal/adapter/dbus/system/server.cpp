#include "internal/adapter/dbus/system/server.hpp"

#include "internal/adapter/dbus/system/members.hpp"
#include "internal/platform/bus/introspect.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::dbus::system {

namespace bus = platform::bus;
using platform::Context;
using platform::Fail;
using platform::Result;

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

namespace {

// A member that starts work on one package: (package id, backend) -> op id.
using PackageOp = Result<std::string> (port::VendaroFacade::*)(const Context&, const std::string&,
                                                              const api::Backend&);
// The same for a JSON list of package ids.
using BatchOp = Result<std::string> (port::VendaroFacade::*)(const Context&,
                                                            const std::vector<std::string>&,
                                                            const api::Backend&);

}  // namespace

bus::Interface Server::Members() const {
  auto f = facade_;
  auto ctx = Context::Background();
  auto A = [this](std::string name, std::string in, std::string out, Body body) {
    return Member(std::move(name), std::move(in), std::move(out), std::move(body), authz_,
                  kManageSystemAction);
  };
  auto Q = [](std::string name, std::string in, std::string out, Body body) {
    return Member(std::move(name), std::move(in), std::move(out), std::move(body));
  };
  auto package = [&](std::string name, PackageOp op) {
    return A(std::move(name), "ss", "s", [f, ctx, op](const Args& a) {
      return TextResult(((*f).*op)(ctx, a[0], a[1]));
    });
  };
  auto batch = [&](std::string name, BatchOp op) {
    return A(std::move(name), "ss", "s", [f, ctx, op](const Args& a) -> Result<bus::Variant> {
      auto ids = decodeIDs(a[0]);
      if (!ids) return Fail(ids.error());
      return TextResult(((*f).*op)(ctx, *ids, a[1]));
    });
  };

  return bus::Interface{
      kInterface,
      {
          A("AcceptNixLicense", "s", "",
            [f, ctx](const Args& a) -> Result<bus::Variant> {
              std::vector<std::string> packages;
              if (auto st = platform::DecodeJson(a[0], packages); !st) {
                return Fail(platform::Wrap("unmarshal packages", st.error()));
              }
              return NoResult(f->AcceptNixLicense(ctx, packages));
            }),
          A("AddRepository", "sss", "b",
            [f, ctx](const Args& a) { return BoolResult(f->AddRepository(ctx, a[0], a[1], a[2])); }),
          A("ApplyAllUpdates", "", "s",
            [f, ctx](const Args&) { return TextResult(f->ApplyAllUpdates(ctx)); }),
          package("ApplyUpdate", &port::VendaroFacade::ApplyUpdate),
          batch("ApplyUpdateBatch", &port::VendaroFacade::ApplyUpdateBatch),
          Q("CheckUpdates", "", "s",
            [f, ctx](const Args&) { return JSONResult(f->CheckUpdates(ctx)); }),
          A("Clean", "", "", [f, ctx](const Args&) { return NoResult(f->Clean(ctx)); }),
          A("ClearAppImageUpdateSource", "s", "",
            [f, ctx](const Args& a) { return NoResult(f->ClearAppImageUpdateSource(ctx, a[0])); }),
          Q("GetDaemonSettings", "", "s",
            [f, ctx](const Args&) { return JSONResult(f->GetDaemonSettings(ctx)); }),
          Q("GetDetails", "ss", "s",
            [f, ctx](const Args& a) { return JSONResult(f->GetDetails(ctx, a[0], a[1])); }),
          Q("GetPriority", "", "s",
            [f, ctx](const Args&) { return JSONResult(f->GetPriority(ctx)); }),
          package("Install", &port::VendaroFacade::Install),
          batch("InstallBatch", &port::VendaroFacade::InstallBatch),
          A("InstallFlatpakref", "s", "s",
            [f, ctx](const Args& a) { return TextResult(f->InstallFlatpakref(ctx, a[0])); }),
          Q("ListActiveOperations", "", "s",
            [f, ctx](const Args&) { return NonNullList(f->ListActiveOperations(ctx)); }),
          Q("ListAddons", "ss", "s",
            [f, ctx](const Args& a) { return JSONResult(f->ListAddons(ctx, a[0], a[1])); }),
          Q("ListBackends", "", "s",
            [f, ctx](const Args&) { return NonNullList(f->ListBackends(ctx)); }),
          Q("ListCategories", "", "s",
            [f, ctx](const Args&) { return NonNullList(f->ListCategories(ctx)); }),
          Q("ListEntryDuplicates", "", "s",
            [f, ctx](const Args&) { return JSONResult(f->ListEntryDuplicates(ctx)); }),
          Q("ListInstalled", "", "s",
            [f, ctx](const Args&) { return JSONResult(f->ListInstalled(ctx)); }),
          Q("ListRepositories", "s", "s",
            [f, ctx](const Args& a) { return JSONResult(f->ListRepositories(ctx, a[0])); }),
          Q("Ping", "", "s", [](const Args&) { return TextResult(std::string("pong")); }),
          Q("Refresh", "", "", [f, ctx](const Args&) { return NoResult(f->Refresh(ctx)); }),
          package("Reinstall", &port::VendaroFacade::Reinstall),
          A("RemoveRepository", "ss", "b",
            [f, ctx](const Args& a) { return BoolResult(f->RemoveRepository(ctx, a[0], a[1])); }),
          A("ResetPriority", "", "",
            [f, ctx](const Args&) { return NoResult(f->ResetPriority(ctx)); }),
          Q("Search", "s", "s",
            [f, ctx](const Args& a) { return JSONResult(f->Search(ctx, a[0])); }),
          Q("SearchByCategory", "s", "s",
            [f, ctx](const Args& a) { return JSONResult(f->SearchByCategory(ctx, a[0])); }),
          // The token goes to the facade and nowhere else: it is never logged.
          A("SetAppImageGitHubToken", "s", "",
            [f, ctx](const Args& a) { return NoResult(f->SetAppImageGitHubToken(ctx, a[0])); }),
          A("SetAppImageUpdateSource", "ss", "",
            [f, ctx](const Args& a) {
              return NoResult(f->SetAppImageUpdateSource(ctx, a[0], a[1]));
            }),
          A("SetDaemonSettings", "s", "",
            [f, ctx](const Args& a) -> Result<bus::Variant> {
              auto current = f->GetDaemonSettings(ctx);
              if (!current) return Fail(current.error());
              // Present keys replace, absent keys keep, objects merge key by key.
              api::DaemonSettings merged = *current;
              if (auto st = platform::DecodeJson(a[0], merged); !st) {
                return Fail(platform::Wrap("unmarshal daemon settings", st.error()));
              }
              return NoResult(f->SetDaemonSettings(ctx, merged));
            }),
          A("SetPriority", "s", "",
            [f, ctx](const Args& a) -> Result<bus::Variant> {
              api::Priority rules{};  // not merged with the rules in force
              if (auto st = platform::DecodeJson(a[0], rules); !st) {
                return Fail(platform::Wrap("unmarshal priority", st.error()));
              }
              return NoResult(f->SetPriority(ctx, rules));
            }),
          package("Uninstall", &port::VendaroFacade::Uninstall),
          batch("UninstallBatch", &port::VendaroFacade::UninstallBatch),
      }};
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

  // Every object answers before the name is taken: a caller that sees the name never meets
  // a missing object.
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
  if (osServer_) {
    if (auto st = osServer_->bind(*conn); !st) {
      undo();
      return Fail(platform::Wrap("exporting os interface", st.error()));
    }
  }

  auto reply = (*conn)->RequestName(kBusName);
  if (!reply) {
    undo();
    return Fail(platform::Wrap("requesting bus name", reply.error()));
  }
  if (*reply != bus::RequestNameReply::kPrimaryOwner) {
    undo();
    return Fail(platform::Errorf("bus name {} already taken", platform::GoQuote(kBusName)));
  }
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
  if (auto st = conn->ReleaseName(kBusName); !st) {
    logger_->Warn("release name failed", {{"error", st.error()}});
  }
  return conn->Close();
}

}  // namespace vendaro::dbus::system
