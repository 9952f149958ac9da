// The user object's members: those of the system daemon's main object, with the same
// arguments, answers and failure texts but no authorization, plus the four only this object
// has. Built from the system service's member helpers.
#include "internal/adapter/dbus/system/members.hpp"

#include "internal/adapter/dbus/user/server.hpp"

namespace vendaro::dbus::user {

namespace bus = platform::bus;
using platform::Context;
using platform::Fail;
using platform::Result;
using system::Args;
using system::BoolResult;
using system::JSONResult;
using system::Member;
using system::NonNullList;
using system::NoResult;
using system::TextResult;

namespace {

using Facade = port::VendaroFacade;
// A member that starts work on one package: (package id, backend) -> op id.
using PackageOp = Result<std::string> (Facade::*)(const Context&, const std::string&,
                                                  const api::Backend&);
// The same for a JSON list of package ids.
using BatchOp = Result<std::string> (Facade::*)(const Context&, const std::vector<std::string>&,
                                                const api::Backend&);

template <class R>
Result<bus::Variant> Decoded(const std::string& text, const char* what,
                             const std::function<platform::Status(const R&)>& use, R value = {}) {
  if (auto st = platform::DecodeJson(text, value); !st) {
    return Fail(platform::Wrap(what, st.error()));
  }
  return NoResult(use(value));
}

}  // namespace

bus::Interface Server::Members() const {
  auto f = vendaro_;
  auto ctx = Context::Background();
  auto package = [&](std::string name, PackageOp op) {
    return Member(std::move(name), "ss", "s",
                  [f, ctx, op](const Args& a) { return TextResult(((*f).*op)(ctx, a[0], a[1])); });
  };
  auto batch = [&](std::string name, BatchOp op) {
    return Member(std::move(name), "ss", "s", [f, ctx, op](const Args& a) -> Result<bus::Variant> {
      auto ids = system::decodeIDs(a[0]);
      if (!ids) return Fail(ids.error());
      return TextResult(((*f).*op)(ctx, *ids, a[1]));
    });
  };
  auto installed = [f, ctx](const Args&) { return JSONResult(f->ListInstalled(ctx)); };

  return bus::Interface{
      kInterface,
      {
          Member("AcceptNixLicense", "s", "",
                 [f, ctx](const Args& a) {
                   return Decoded<std::vector<std::string>>(
                       a[0], "unmarshal packages",
                       [&](const auto& names) { return f->AcceptNixLicense(ctx, names); });
                 }),
          Member("AddRepository", "sss", "b",
                 [f, ctx](const Args& a) {
                   return BoolResult(f->AddRepository(ctx, a[0], a[1], a[2]));
                 }),
          Member("ApplyAllUpdates", "", "s",
                 [f, ctx](const Args&) { return TextResult(f->ApplyAllUpdates(ctx)); }),
          package("ApplyUpdate", &Facade::ApplyUpdate),
          batch("ApplyUpdateBatch", &Facade::ApplyUpdateBatch),
          Member("CheckUpdates", "", "s",
                 [f, ctx](const Args&) { return JSONResult(f->CheckUpdates(ctx)); }),
          Member("Clean", "", "", [f, ctx](const Args&) { return NoResult(f->Clean(ctx)); }),
          Member("ClearAppImageUpdateSource", "s", "",
                 [f, ctx](const Args& a) {
                   return NoResult(f->ClearAppImageUpdateSource(ctx, a[0]));
                 }),
          Member("GetDaemonSettings", "", "s",
                 [f, ctx](const Args&) { return JSONResult(f->GetDaemonSettings(ctx)); }),
          Member("GetDetails", "ss", "s",
                 [f, ctx](const Args& a) { return JSONResult(f->GetDetails(ctx, a[0], a[1])); }),
          Member("GetPriority", "", "s",
                 [f, ctx](const Args&) { return JSONResult(f->GetPriority(ctx)); }),
          // The front end's recipe store: nothing is kept, every recipe is empty.
          Member("GetRecipe", "s", "s", [](const Args&) { return TextResult(std::string("{}")); }),
          package("Install", &Facade::Install),
          batch("InstallBatch", &Facade::InstallBatch),
          Member("InstallFlatpakref", "s", "s",
                 [f, ctx](const Args& a) { return TextResult(f->InstallFlatpakref(ctx, a[0])); }),
          Member("ListActiveOperations", "", "s",
                 [f, ctx](const Args&) { return NonNullList(f->ListActiveOperations(ctx)); }),
          Member("ListAddons", "ss", "s",
                 [f, ctx](const Args& a) { return JSONResult(f->ListAddons(ctx, a[0], a[1])); }),
          Member(
              "ListAppImageVersions", "s", "s",
              [f, ctx](const Args& a) { return JSONResult(f->ListAppImageVersions(ctx, a[0])); }),
          Member("ListBackends", "", "s",
                 [f, ctx](const Args&) { return NonNullList(f->ListBackends(ctx)); }),
          Member("ListCategories", "", "s",
                 [f, ctx](const Args&) { return NonNullList(f->ListCategories(ctx)); }),
          Member("ListEntryDuplicates", "", "s",
                 [f, ctx](const Args&) { return JSONResult(f->ListEntryDuplicates(ctx)); }),
          Member("ListInstalled", "", "s", installed),
          Member("ListLibrary", "", "s", installed),
          Member("ListRepositories", "s", "s",
                 [f, ctx](const Args& a) { return JSONResult(f->ListRepositories(ctx, a[0])); }),
          Member("Ping", "", "s", [](const Args&) { return TextResult(std::string("pong")); }),
          Member("Refresh", "", "", [f, ctx](const Args&) { return NoResult(f->Refresh(ctx)); }),
          package("Reinstall", &Facade::Reinstall),
          Member(
              "RemoveRepository", "ss", "b",
              [f, ctx](const Args& a) { return BoolResult(f->RemoveRepository(ctx, a[0], a[1])); }),
          Member("ResetPriority", "", "",
                 [f, ctx](const Args&) { return NoResult(f->ResetPriority(ctx)); }),
          Member(
              "RollbackAppImage", "ss", "",
              [f, ctx](const Args& a) { return NoResult(f->RollbackAppImage(ctx, a[0], a[1])); }),
          Member("Search", "s", "s",
                 [f, ctx](const Args& a) { return JSONResult(f->Search(ctx, a[0])); }),
          Member("SearchByCategory", "s", "s",
                 [f, ctx](const Args& a) { return JSONResult(f->SearchByCategory(ctx, a[0])); }),
          // The token goes to the facade and nowhere else: it is never logged.
          Member(
              "SetAppImageGitHubToken", "s", "",
              [f, ctx](const Args& a) { return NoResult(f->SetAppImageGitHubToken(ctx, a[0])); }),
          Member("SetAppImageUpdateSource", "ss", "",
                 [f, ctx](const Args& a) {
                   return NoResult(f->SetAppImageUpdateSource(ctx, a[0], a[1]));
                 }),
          Member("SetDaemonSettings", "s", "",
                 [f, ctx](const Args& a) -> Result<bus::Variant> {
                   auto current = f->GetDaemonSettings(ctx);
                   if (!current) return Fail(current.error());
                   // Present keys replace, absent keys keep, objects merge key by key.
                   return Decoded<api::DaemonSettings>(
                       a[0], "unmarshal daemon settings",
                       [&](const auto& merged) { return f->SetDaemonSettings(ctx, merged); },
                       *current);
                 }),
          Member("SetPriority", "s", "",
                 [f, ctx](const Args& a) {
                   // Not merged with the rules in force.
                   return Decoded<api::Priority>(
                       a[0], "unmarshal priority",
                       [&](const auto& rules) { return f->SetPriority(ctx, rules); });
                 }),
          package("Uninstall", &Facade::Uninstall),
          batch("UninstallBatch", &Facade::UninstallBatch),
      }};
}

}  // namespace vendaro::dbus::user
