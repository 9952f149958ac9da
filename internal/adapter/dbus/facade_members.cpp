#include "internal/adapter/dbus/facade_members.hpp"

namespace vendaro::dbus {

namespace bus = platform::bus;
using platform::Context;
using platform::Fail;
using platform::Result;

namespace {

using Facade = port::VendaroFacade;
// A member that starts work on one package: (package id, backend) -> op id.
using PackageOp = Result<std::string> (Facade::*)(const Context&, const std::string&,
                                                  const api::Backend&);
// The same for a JSON list of package ids.
using BatchOp = Result<std::string> (Facade::*)(const Context&, const std::vector<std::string>&,
                                                const api::Backend&);

// The JSON argument decoded, then handed to use; "<what>: %w" when it does not decode.
template <class R>
Result<bus::Variant> Decoded(const std::string& text, const char* what,
                             const std::function<platform::Status(const R&)>& use) {
  R value{};
  if (auto st = platform::DecodeJson(text, value, kArgumentBounds); !st) {
    return Fail(platform::Wrap(what, st.error()));
  }
  return NoResult(use(value));
}

}  // namespace

std::vector<bus::Method> FacadeMembers(std::shared_ptr<Facade> f, const Gate& changes) {
  auto ctx = Context::Background();
  auto A = [&](std::string name, std::string in, std::string out, Body body) {
    return Member(std::move(name), std::move(in), std::move(out), std::move(body), changes);
  };
  auto Q = [](std::string name, std::string in, std::string out, Body body) {
    return Member(std::move(name), std::move(in), std::move(out), std::move(body));
  };
  // Members that start an operation: it is run for the caller, whose share of the running
  // operations it takes.
  auto O = [&](std::string name, std::string in, CallerBody body) {
    return Member(std::move(name), std::move(in), "s", std::move(body), changes);
  };
  // Members that touch no backend.
  auto L = [](std::string name, std::string out, Body body) {
    return LightMember(std::move(name), "", std::move(out), std::move(body));
  };
  auto package = [&](std::string name, PackageOp op) {
    return O(std::move(name), "ss", [f, op](const Context& ctx, const Args& a) {
      return TextResult(((*f).*op)(ctx, a[0], a[1]));
    });
  };
  auto batch = [&](std::string name, BatchOp op) {
    return O(std::move(name), "ss",
             [f, op](const Context& ctx, const Args& a) -> Result<bus::Variant> {
               auto ids = decodeIDs(a[0]);
               if (!ids) return Fail(ids.error());
               return TextResult(((*f).*op)(ctx, *ids, a[1]));
             });
  };

  return {
      A("AcceptNixLicense", "s", "",
        [f, ctx](const Args& a) {
          return Decoded<std::vector<std::string>>(
              a[0], "unmarshal packages",
              [&](const auto& names) { return f->AcceptNixLicense(ctx, names); });
        }),
      A("AddRepository", "sss", "b",
        [f, ctx](const Args& a) { return BoolResult(f->AddRepository(ctx, a[0], a[1], a[2])); }),
      O("ApplyAllUpdates", "",
        [f](const Context& ctx, const Args&) { return TextResult(f->ApplyAllUpdates(ctx)); }),
      package("ApplyUpdate", &Facade::ApplyUpdate),
      batch("ApplyUpdateBatch", &Facade::ApplyUpdateBatch),
      Q("CheckUpdates", "", "s",
        [f, ctx](const Args&) { return JSONResult(f->CheckUpdates(ctx)); }),
      A("Clean", "", "", [f, ctx](const Args&) { return NoResult(f->Clean(ctx)); }),
      A("ClearAppImageUpdateSource", "s", "",
        [f, ctx](const Args& a) { return NoResult(f->ClearAppImageUpdateSource(ctx, a[0])); }),
      L("GetDaemonSettings", "s",
        [f, ctx](const Args&) { return JSONResult(f->GetDaemonSettings(ctx)); }),
      Q("GetDetails", "ss", "s",
        [f, ctx](const Args& a) { return JSONResult(f->GetDetails(ctx, a[0], a[1])); }),
      L("GetPriority", "s", [f, ctx](const Args&) { return JSONResult(f->GetPriority(ctx)); }),
      package("Install", &Facade::Install),
      batch("InstallBatch", &Facade::InstallBatch),
      O("InstallFlatpakref", "s",
        [f](const Context& ctx, const Args& a) {
          return TextResult(f->InstallFlatpakref(ctx, a[0]));
        }),
      L("ListActiveOperations", "s",
        [f, ctx](const Args&) { return NonNullList(f->ListActiveOperations(ctx)); }),
      Q("ListAddons", "ss", "s",
        [f, ctx](const Args& a) { return JSONResult(f->ListAddons(ctx, a[0], a[1])); }),
      Q("ListBackends", "", "s",
        [f, ctx](const Args&) { return NonNullList(f->ListBackends(ctx)); }),
      Q("ListCategories", "", "s",
        [f, ctx](const Args&) { return NonNullList(f->ListCategories(ctx)); }),
      L("ListEntryDuplicates", "s",
        [f, ctx](const Args&) { return JSONResult(f->ListEntryDuplicates(ctx)); }),
      Q("ListInstalled", "", "s",
        [f, ctx](const Args&) { return JSONResult(f->ListInstalled(ctx)); }),
      Q("ListRepositories", "s", "s",
        [f, ctx](const Args& a) { return JSONResult(f->ListRepositories(ctx, a[0])); }),
      PingMember(),
      Q("Refresh", "", "", [f, ctx](const Args&) { return NoResult(f->Refresh(ctx)); }),
      package("Reinstall", &Facade::Reinstall),
      A("RemoveRepository", "ss", "b",
        [f, ctx](const Args& a) { return BoolResult(f->RemoveRepository(ctx, a[0], a[1])); }),
      A("ResetPriority", "", "", [f, ctx](const Args&) { return NoResult(f->ResetPriority(ctx)); }),
      Q("Search", "s", "s", [f, ctx](const Args& a) { return JSONResult(f->Search(ctx, a[0])); }),
      Q("SearchByCategory", "s", "s",
        [f, ctx](const Args& a) { return JSONResult(f->SearchByCategory(ctx, a[0])); }),
      // The token goes to the facade and nowhere else: it is never logged.
      A("SetAppImageGitHubToken", "s", "",
        [f, ctx](const Args& a) { return NoResult(f->SetAppImageGitHubToken(ctx, a[0])); }),
      A("SetAppImageUpdateSource", "ss", "",
        [f, ctx](const Args& a) -> Result<bus::Variant> {
          // Passed on unchanged, but only within the bounds of every JSON argument: the
          // backend keeps the text whole.
          if (auto st = platform::ScanJson(a[1], kArgumentBounds); !st) {
            return Fail(platform::Wrap("unmarshal update config", st.error()));
          }
          return NoResult(f->SetAppImageUpdateSource(ctx, a[0], a[1]));
        }),
      A("SetDaemonSettings", "s", "",
        [f, ctx](const Args& a) {
          // Present keys replace, absent keys keep, objects merge key by key. The merge runs
          // on the live settings inside the facade's settings change, so that a concurrent
          // change of other keys is never overwritten with what was read before it.
          return NoResult(
              f->ChangeDaemonSettings(ctx, [&](api::DaemonSettings& s) -> platform::Status {
                if (auto st = platform::DecodeJson(a[0], s, kArgumentBounds); !st) {
                  return Fail(platform::Wrap("unmarshal daemon settings", st.error()));
                }
                return platform::Ok();
              }));
        }),
      A("SetPriority", "s", "",
        [f, ctx](const Args& a) {
          // Not merged with the rules in force.
          return Decoded<api::Priority>(a[0], "unmarshal priority", [&](const auto& rules) {
            return f->SetPriority(ctx, rules);
          });
        }),
      package("Uninstall", &Facade::Uninstall),
      batch("UninstallBatch", &Facade::UninstallBatch),
  };
}

}  // namespace vendaro::dbus
