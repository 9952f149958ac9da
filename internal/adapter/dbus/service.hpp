// The start-up and shutdown steps both daemons' bus services share: export an object with
// its introspection, take the well-known name, and give it back before closing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/bus/connection.hpp"
#include "internal/platform/bus/object.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::dbus {

// Exports iface at path and our introspection of path beside it, adding each export id to
// exported ("exporting object: %w", "exporting introspectable: %w").
platform::Status ExportObject(platform::bus::Connection& conn, std::string_view path,
                              const platform::bus::Interface& iface,
                              std::vector<uint64_t>& exported);

// Withdraws what ExportObject exported.
void Unexport(platform::bus::Connection& conn, const std::vector<uint64_t>& exported);

// Takes name without queueing ("requesting bus name: %w"); a name that has another owner
// is "bus name %q already taken".
platform::Status OwnName(platform::bus::Connection& conn, std::string_view name);

// Releases name (a failure is logged as "release name failed") and closes the connection;
// a connection that is closed already is left as it is.
platform::Status ReleaseAndClose(platform::bus::Connection& conn, std::string_view name,
                                 platform::Logger& logger);

}  // namespace vendaro::dbus
