// Drives a bus client program (one connection, one unique name) over its standard input, so
// that a test can call as root or as an unprivileged user.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/json.hpp"
#include "tests/harness/child.hpp"
#include "tests/harness/test_bus.hpp"

namespace vendaro::tests {

using platform::Json;

struct Target {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

struct BusReply {
  bool ok = false;
  Json values = Json::array();  // top-level values: strings, booleans, numbers, else text
  std::string error_name;
  std::string message;
};

class BusClient {
 public:
  // Connects a new client to the test bus as uid (the current user when absent).
  static Result<std::unique_ptr<BusClient>> Start(const TestBus& bus,
                                                  std::optional<uid_t> uid = std::nullopt);

  // Calls and waits for the reply; args follow the signature sig ("ss").
  Result<BusReply> Call(const Target& target, const std::string& sig = "",
                        const Json& args = Json::array(),
                        std::chrono::milliseconds bound = platform::test_waits::kBound);
  // Sends a call whose reply is read later with Receive.
  Status Send(const Target& target, const std::string& sig = "", const Json& args = Json::array());
  Result<BusReply> Receive(std::chrono::milliseconds bound = platform::test_waits::kBound);
  // Sends a signal (to destination, or broadcast when it is empty).
  Status Emit(const Target& target, const std::string& sig, const Json& args);
  // The client's unique name.
  Result<std::string> UniqueName();

 private:
  BusClient() = default;
  Status Write(const Json& request);

  std::unique_ptr<Child> child_;
  std::string buffer_;
};

}  // namespace vendaro::tests
