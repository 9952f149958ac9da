/*
 * Sends the daemon's operation signals for one object path and interface over whatever bus
 * connection was last set. A shared mutex guards the connection pointer: SetConn takes it
 * exclusively, and emit copies the pointer under a shared lock and sends after releasing it. Each
 * public Emit method only builds a tuple body and hands it to emit.
 */
#include "internal/adapter/dbus/emitter.hpp"

#include <mutex>

#include "internal/platform/json.hpp"

namespace vendaro::dbus {

using platform::bus::Variant;

Emitter::Emitter(std::string object_path, std::string interface_name)
    : objectPath_(std::move(object_path)), interfaceName_(std::move(interface_name)) {}

std::shared_ptr<Emitter> NewEmitter(std::string object_path, std::string interface_name) {
  return std::make_shared<Emitter>(std::move(object_path), std::move(interface_name));
}

void Emitter::SetConn(std::shared_ptr<platform::bus::Connection> conn) {
  std::unique_lock lock(mu_);
  conn_ = std::move(conn);
}

void Emitter::emit(const char* member, const Variant& body) {
  std::shared_ptr<platform::bus::Connection> conn;
  {
    std::shared_lock lock(mu_);
    // Holding its own copy keeps the connection alive through the send, even if SetConn replaces
    // it meanwhile.
    conn = conn_;
  }
  // Before SetConn, or after a null connection was set, the signal is dropped.
  if (!conn) return;
  // A failed send (the connection closed at shutdown) is nobody's business.
  (void)conn->Emit("", objectPath_, interfaceName_, member, body);
}

void Emitter::EmitProgress(const std::string& operation_id, double progress,
                           const std::string& status) {
  emit("OperationProgress", Variant::Tuple({Variant::String(operation_id),
                                            Variant::Double(progress), Variant::String(status)}));
}

void Emitter::EmitCompleted(const std::string& operation_id, bool success,
                            const std::string& error) {
  emit("OperationCompleted", Variant::Tuple({Variant::String(operation_id), Variant::Bool(success),
                                             Variant::String(error)}));
}

void Emitter::EmitLicenseRequired(const std::string& operation_id, const api::Backend& backend,
                                  const std::optional<std::vector<std::string>>& packages) {
  // The package list goes out as JSON text, and an absent list is written as null. If encoding
  // throws, no signal is sent at all.
  std::string names;
  try {
    names = platform::EncodeJson(packages);
  } catch (...) {
    return;
  }
  emit("LicenseRequired", Variant::Tuple({Variant::String(operation_id), Variant::String(backend),
                                          Variant::String(names)}));
}

void Emitter::EmitUpdatesAvailable(uint32_t count) {
  emit("UpdatesAvailable", Variant::Tuple({Variant::Uint32(count)}));
}

}  // namespace vendaro::dbus
