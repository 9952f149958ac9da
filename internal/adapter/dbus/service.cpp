/*
 * Provides the bus start-up and shutdown steps as free functions that each take the connection.
 * ExportObject records export ids in the caller's vector, which Unexport later walks. OwnName
 * accepts only a primary-owner reply. ReleaseAndClose is the last step: it gives the name back and
 * then closes.
 */
#include "internal/adapter/dbus/service.hpp"

#include "internal/platform/bus/introspect.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::dbus {

namespace bus = platform::bus;
using platform::Fail;

platform::Status ExportObject(bus::Connection& conn, std::string_view path,
                              const bus::Interface& iface, std::vector<uint64_t>& exported) {
  auto main = conn.Export(path, iface);
  if (!main) return Fail(platform::Wrap("exporting object", main.error()));
  exported.push_back(*main);
  // The main export's id is pushed before this export is tried, so if it fails, Unexport still
  // withdraws the main object.
  auto intro = conn.Export(path, bus::Introspectable(path));
  if (!intro) return Fail(platform::Wrap("exporting introspectable", intro.error()));
  exported.push_back(*intro);
  return platform::Ok();
}

void Unexport(bus::Connection& conn, const std::vector<uint64_t>& exported) {
  for (uint64_t id : exported) conn.Unexport(id);
}

platform::Status OwnName(bus::Connection& conn, std::string_view name) {
  auto reply = conn.RequestName(name);
  if (!reply) return Fail(platform::Wrap("requesting bus name", reply.error()));
  // Any reply other than primary owner fails, whether the name is queued, exists or is already
  // ours.
  if (*reply != bus::RequestNameReply::kPrimaryOwner) {
    return Fail(platform::Errorf("bus name {} already taken", platform::GoQuote(name)));
  }
  return platform::Ok();
}

platform::Status ReleaseAndClose(bus::Connection& conn, std::string_view name,
                                 platform::Logger& logger) {
  // A connection that is already closed (the bus went away) holds no name any more.
  if (conn.Closed()) return platform::Ok();
  // A release failure is only logged, so the connection is still closed and the result is Close's
  // status.
  if (auto st = conn.ReleaseName(name); !st) {
    logger.Warn("release name failed", {{"error", st.error()}});
  }
  return conn.Close();
}

}  // namespace vendaro::dbus
