// The system daemon's members: the shared member pieces behind the polkit authorization
// gate.
#pragma once

#include <memory>
#include <string>

#include "internal/adapter/dbus/members.hpp"
#include "internal/adapter/dbus/system/polkit.hpp"
#include "internal/platform/bus/object.hpp"

namespace vendaro::dbus::system {

using dbus::Args;
using dbus::Body;
using dbus::BoolResult;
using dbus::decodeIDs;
using dbus::JSONResult;
using dbus::NonNullList;
using dbus::NoResult;
using dbus::TextResult;
using dbus::ToJSON;

// A method whose arguments are all strings (in is "", "s", "ss", ...). With an action, the
// caller is authorized first, before any argument is looked at.
platform::bus::Method Member(std::string name, std::string in, std::string out, Body body,
                             std::shared_ptr<Authorizer> authz = nullptr, std::string action = "");

// `requireAdmin`: the Authorizer's answer for sender and action; "authorization unavailable"
// without an Authorizer. The check ends with ctx.
platform::Status RequireAuthorization(const std::shared_ptr<Authorizer>& authz,
                                      const platform::Context& ctx, const std::string& sender,
                                      const std::string& action);

// The gate of the members that need action: RequireAuthorization for the caller, under the
// call's own context, so a call given up (the service stopping, the connection gone) ends
// its waiting check and polkit is told to drop it.
dbus::Gate Authorized(std::shared_ptr<Authorizer> authz, std::string action);

}  // namespace vendaro::dbus::system
