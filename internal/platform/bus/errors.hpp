// D-Bus error names carried by Error values, in both directions: a handler that fails with
// NamedError replies with that name; a call answered with an error gives an Error whose text is
// the remote message and whose payload names the remote error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

typedef struct _GError GError;

namespace vendaro::platform::bus {

inline constexpr std::string_view kErrorFailed = "org.freedesktop.DBus.Error.Failed";

struct ErrorName {
  std::string name;
};

// An error that a handler replies with under the given D-Bus error name (only when it is the
// handler's error itself, not a cause wrapped inside it).
Error NamedError(std::string_view name, std::string text);

// The D-Bus error name carried anywhere in err's chain, if any.
std::optional<std::string> ErrorNameOf(const Error& err);

// The Error of a GDBus failure, named after the remote error when a reply carried one; frees
// err.
Error TakeError(GError* err);

}  // namespace vendaro::platform::bus
