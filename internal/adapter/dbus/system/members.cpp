/*
 * Wraps the shared dbus::Member builder so that a system member can carry a polkit action. An
 * action turns into a Gate that runs RequireAuthorization against the shared Authorizer under each
 * call's context.
 */
#include "internal/adapter/dbus/system/members.hpp"

namespace vendaro::dbus::system {

namespace bus = platform::bus;
using platform::Fail;

bus::Method Member(std::string name, std::string in, std::string out, Body body,
                   std::shared_ptr<Authorizer> authz, std::string action) {
  dbus::Gate gate;
  // An empty action leaves the Gate default-constructed, so the member runs with no authorization
  // at all.
  if (!action.empty()) gate = Authorized(std::move(authz), std::move(action));
  return dbus::Member(std::move(name), std::move(in), std::move(out), std::move(body),
                      std::move(gate));
}

platform::Status RequireAuthorization(const std::shared_ptr<Authorizer>& authz,
                                      const platform::Context& ctx, const std::string& sender,
                                      const std::string& action) {
  // A null Authorizer refuses every call instead of letting it through.
  if (!authz) return Fail("authorization unavailable");
  return authz->Authorize(ctx, sender, action);
}

dbus::Gate Authorized(std::shared_ptr<Authorizer> authz, std::string action) {
  // The Authorizer pointer and the action are moved into the closure, so each gated call reuses
  // them for its sender.
  return [authz = std::move(authz), action = std::move(action)](const platform::Context& ctx,
                                                                const std::string& sender) {
    return RequireAuthorization(authz, ctx, sender, action);
  };
}

}  // namespace vendaro::dbus::system
