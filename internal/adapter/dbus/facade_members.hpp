// The members of the daemons' main interface, each forwarded to the facade with a background
// context that is never cancelled. The system daemon gates the members that change
// installations or settings; the user daemon serves them all ungated.
#pragma once

#include <memory>
#include <vector>

#include "internal/adapter/dbus/members.hpp"
#include "internal/core/port/facade.hpp"
#include "internal/platform/bus/object.hpp"

namespace vendaro::dbus {

// The 34 members of the main interface; changing ones run behind changes (when set).
std::vector<platform::bus::Method> FacadeMembers(std::shared_ptr<port::VendaroFacade> facade,
                                                 const Gate& changes);

}  // namespace vendaro::dbus
