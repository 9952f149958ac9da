/*
 * Launches the system service program as a child process on a test bus, with the bus's environment
 * and any extra variables. StartSystemServer also waits until it owns its name.
 */
#include "tests/system_bus/system_server.hpp"

namespace vendaro::tests {

Result<std::unique_ptr<Child>> SpawnSystemServer(const TestBus& tb, const std::string& log_name,
                                                 const ServerEnv& env) {
  // The test bus entry comes first, with extra entries after it.
  ServerEnv all = {tb.SystemBusEnv()};
  all.insert(all.end(), env.begin(), env.end());
  return Child::Start({
      .argv = {VENDARO_SYSTEM_SERVER},
      .env = std::move(all),
      .log_path = tb.Dir() + "/" + log_name,
  });
}

Result<std::unique_ptr<Child>> StartSystemServer(const TestBus& tb, const ServerEnv& env) {
  auto server = SpawnSystemServer(tb, "vendaro-system.log", env);
  if (!server) return server;
  if (!tb.WaitForName(kSystemName)) {
    // On timeout, the failure carries the server's log text.
    return platform::Fail("server did not take its name: " + ReadFileText((*server)->LogPath()));
  }
  return server;
}

}  // namespace vendaro::tests
