/*
 * Builds the fixed introspection document of an object path and serves it as the Introspect method
 * of the standard Introspectable interface.
 */
#include "internal/platform/bus/introspect.hpp"

#include <fmt/format.h>

namespace vendaro::platform::bus {

std::string IntrospectXml(std::string_view path) {
  return fmt::format(
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">"
      "<node name=\"{}\">"
      "<interface name=\"org.freedesktop.DBus.Introspectable\">"
      "<method name=\"Introspect\"><arg name=\"out\" type=\"s\" direction=\"out\"></arg></method>"
      "</interface>"
      "<interface name=\"org.freedesktop.DBus.Peer\">"
      "<method name=\"Ping\"></method>"
      "<method name=\"GetMachineId\"><arg type=\"s\" direction=\"out\"></arg></method>"
      "</interface>"
      "</node>",
      path);
}

Interface Introspectable(std::string_view path) {
  // The document is formatted once here and copied into the handler, so every Introspect call
  // answers the same text without formatting it again.
  std::string xml = IntrospectXml(path);
  return Interface{std::string(kIntrospectableInterface),
                   {Method{"Introspect", "", "s", [xml](const Call&) -> Result<Variant> {
                             // The reply is a one-member tuple, matching the output signature "s".
                             return Variant::Tuple({Variant::String(xml)});
                           }}}};
}

}  // namespace vendaro::platform::bus
