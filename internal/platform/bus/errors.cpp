/*
 * Maps D-Bus error names onto Error values through an ErrorName payload, and turns GDBus failures
 * into Errors named after their remote error.
 */
#include "internal/platform/bus/errors.hpp"

#include <gio/gio.h>

namespace vendaro::platform::bus {

Error NamedError(std::string_view name, std::string text) {
  return Error::WithPayload(std::move(text), ErrorName{std::string(name)});
}

std::optional<std::string> ErrorNameOf(const Error& err) {
  if (const ErrorName* n = As<ErrorName>(err)) return n->name;
  return std::nullopt;
}

Error TakeError(GError* err) {
  std::optional<std::string> name;
  if (g_dbus_error_is_remote_error(err)) {
    gchar* remote = g_dbus_error_get_remote_error(err);
    if (remote != nullptr) name = remote;
    g_free(remote);
    // Stripping takes the name prefix off err->message, so the Error's text does not repeat what
    // its payload carries.
    g_dbus_error_strip_remote_error(err);
  }
  Error e = name ? NamedError(*name, err->message) : Error(err->message);
  g_error_free(err);
  return e;
}

}  // namespace vendaro::platform::bus
