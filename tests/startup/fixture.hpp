// vendaro-system started as a real process on a private system bus with the polkit mock, with
// its fixed paths (/etc/velmora, /var/lib/velmora-vendaro, /var/lib/flatpak,
// /usr/local/share) private and empty for every test (sandbox.hpp): the machine is never
// touched.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/harness/bus_client.hpp"
#include "tests/harness/polkit_mock.hpp"
#include "tests/harness/test_bus.hpp"
#include "tests/startup/sandbox.hpp"

namespace vendaro::tests {

inline const Target kPing{"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System",
                          "io.velmora.Vendaro.System", "Ping"};
inline const Target kOSPing{"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System/OS",
                            "io.velmora.Vendaro.System.OS", "Ping"};

struct DaemonOptions {
  std::optional<uid_t> uid{};
  std::vector<std::pair<std::string, std::string>> env{};
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts vendaro-system on the test bus; its standard error goes to a log of its own.
  std::unique_ptr<Child> StartDaemon(DaemonOptions options = {});
  // Starts the daemon and waits until it owns its name.
  std::unique_ptr<Child> StartOnline(DaemonOptions options = {});

  // The msg texts of the records in a daemon's log, in order, without those of the
  // background tasks.
  static std::vector<std::string> Messages(const Child& daemon);
  // The first record whose message is msg, or empty.
  static std::string Record(const Child& daemon, const std::string& msg);
  // The number of records whose message is msg.
  static int Count(const Child& daemon, const std::string& msg);
  // Waits until the log holds a record with message msg.
  static bool WaitForRecord(const Child& daemon, const std::string& msg);
  // The exit status when the daemon ended normally within the bound, else -1.
  static int ExitCode(Child& daemon);

  // Writes a file below one of the fixed paths (parents created).
  static void WriteFile(const std::string& path, const std::string& text);
  std::unique_ptr<BusClient> Root();
  std::string Text(BusClient& client, const Target& target, const std::string& sig = "",
                   const Json& args = Json::array());

  std::unique_ptr<TempDir> scratch_;
  std::unique_ptr<FixedPaths> paths_;
  std::unique_ptr<TestBus> bus_;
  std::unique_ptr<PolkitMock> polkit_;
  int logs_ = 0;
};

}  // namespace vendaro::tests
