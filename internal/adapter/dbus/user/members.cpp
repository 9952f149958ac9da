// The user object's members: those of the daemons' main interface, with the same arguments,
// answers and failure texts but no authorization, plus the four only this object has.
#include "internal/adapter/dbus/facade_members.hpp"
#include "internal/adapter/dbus/user/server.hpp"

namespace vendaro::dbus::user {

namespace bus = platform::bus;
using platform::Context;

bus::Interface Server::Members() const {
  auto f = vendaro_;
  auto ctx = Context::Background();
  auto members = FacadeMembers(f, nullptr);
  members.push_back(Member("ListAppImageVersions", "s", "s", [f, ctx](const Args& a) {
    return JSONResult(f->ListAppImageVersions(ctx, a[0]));
  }));
  members.push_back(Member("RollbackAppImage", "ss", "", [f, ctx](const Args& a) {
    return NoResult(f->RollbackAppImage(ctx, a[0], a[1]));
  }));
  // The same answer as ListInstalled.
  members.push_back(Member("ListLibrary", "", "s",
                           [f, ctx](const Args&) { return JSONResult(f->ListInstalled(ctx)); }));
  // The front end's recipe store: nothing is kept, every recipe is empty.
  members.push_back(
      Member("GetRecipe", "s", "s", [](const Args&) { return TextResult(std::string("{}")); }));
  return bus::Interface{kInterface, std::move(members)};
}

}  // namespace vendaro::dbus::user
