// The system bus service under test, started as a program of its own on a test bus, and the
// addresses of its two objects.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/bus_client.hpp"
#include "tests/harness/child.hpp"
#include "tests/harness/test_bus.hpp"

namespace vendaro::tests {

inline constexpr const char* kSystemName = "io.velmora.Vendaro.System";
inline constexpr const char* kSystemPath = "/io/velmora/Vendaro/System";
inline constexpr const char* kSystemInterface = "io.velmora.Vendaro.System";
inline constexpr const char* kOSPath = "/io/velmora/Vendaro/System/OS";
inline constexpr const char* kOSInterface = "io.velmora.Vendaro.System.OS";
inline constexpr const char* kManageSystem = "io.velmora.vendaro.manage-system";
inline constexpr const char* kManageOS = "io.velmora.vendaro.manage-os";

// Environment variables set for the server on top of ours.
using ServerEnv = std::vector<std::pair<std::string, std::string>>;

// Starts the server and waits until it owns its name.
Result<std::unique_ptr<Child>> StartSystemServer(const TestBus& bus, const ServerEnv& env = {});
// Starts a server without waiting (one that is expected to fail).
Result<std::unique_ptr<Child>> SpawnSystemServer(const TestBus& bus, const std::string& log_name,
                                                 const ServerEnv& env = {});

inline Target Main(const std::string& member) {
  return {kSystemName, kSystemPath, kSystemInterface, member};
}
inline Target OS(const std::string& member) { return {kSystemName, kOSPath, kOSInterface, member}; }

}  // namespace vendaro::tests
