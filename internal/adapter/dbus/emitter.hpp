// The operation signals of one exported object. Built before the bus connection exists;
// until SetConn every signal is dropped, and after the connection closed sending fails
// silently.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/core/port/emitter.hpp"
#include "internal/platform/bus/connection.hpp"

namespace vendaro::dbus {

class Emitter : public port::OperationEmitter {
 public:
  Emitter(std::string object_path, std::string interface_name);

  void SetConn(std::shared_ptr<platform::bus::Connection> conn);

  void EmitCompleted(const std::string& operation_id, bool success,
                     const std::string& error) override;
  void EmitLicenseRequired(const std::string& operation_id, const api::Backend& backend,
                           const std::optional<std::vector<std::string>>& packages) override;
  void EmitProgress(const std::string& operation_id, double progress,
                    const std::string& status) override;
  void EmitUpdatesAvailable(uint32_t count) override;

 private:
  void emit(const char* member, const platform::bus::Variant& body);

  const std::string objectPath_;
  const std::string interfaceName_;
  std::shared_mutex mu_;
  std::shared_ptr<platform::bus::Connection> conn_;
};

std::shared_ptr<Emitter> NewEmitter(std::string object_path, std::string interface_name);

}  // namespace vendaro::dbus
