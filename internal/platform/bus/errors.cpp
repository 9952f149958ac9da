#include "internal/platform/bus/errors.hpp"

namespace vendaro::platform::bus {

Error NamedError(std::string_view name, std::string text) {
  return Error::WithPayload(std::move(text), ErrorName{std::string(name)});
}

std::optional<std::string> ErrorNameOf(const Error& err) {
  if (const ErrorName* n = As<ErrorName>(err)) return n->name;
  return std::nullopt;
}

}  // namespace vendaro::platform::bus
