// Our own org.freedesktop.DBus.Introspectable: the document describes only the two standard
// interfaces, never the object's own, and no child nodes.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/bus/object.hpp"

namespace vendaro::platform::bus {

inline constexpr std::string_view kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

// The document-type declaration followed by the compact node element of path.
std::string IntrospectXml(std::string_view path);

// The Introspectable interface of the object at path, answering IntrospectXml(path).
Interface Introspectable(std::string_view path);

}  // namespace vendaro::platform::bus
