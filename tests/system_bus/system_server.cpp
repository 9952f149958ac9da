#include "tests/system_bus/system_server.hpp"

namespace vendaro::tests {

Result<std::unique_ptr<Child>> SpawnSystemServer(const TestBus& tb, const std::string& log_name) {
  return Child::Start({
      .argv = {VENDARO_SYSTEM_SERVER},
      .env = {tb.SystemBusEnv()},
      .log_path = tb.Dir() + "/" + log_name,
  });
}

Result<std::unique_ptr<Child>> StartSystemServer(const TestBus& tb) {
  auto server = SpawnSystemServer(tb, "vendaro-system.log");
  if (!server) return server;
  if (!tb.WaitForName(kSystemName)) {
    return platform::Fail("server did not take its name: " + ReadFileText((*server)->LogPath()));
  }
  return server;
}

}  // namespace vendaro::tests
