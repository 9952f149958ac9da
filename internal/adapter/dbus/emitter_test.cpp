/*
 * Starts a private test bus with a sending and a listening connection. It checks that an Emitter
 * drops a signal before SetConn, then delivers each of its four signal kinds in order with the
 * expected signatures and bodies, and stays silent once its connection is closed.
 */
#include "internal/adapter/dbus/emitter.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/harness/test_bus.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::dbus {
namespace {

namespace bus = platform::bus;

constexpr const char* kPath = "/io/velmora/Vendaro/System";
constexpr const char* kIface = "io.velmora.Vendaro.System";

TEST(EmitterTest, SendsTheFourSignalsOfItsObjectOnceConnected) {
  auto tb = tests::TestBus::Start();
  ASSERT_TRUE(tb) << tb.error().What();
  auto sender = (*tb)->Connect();
  auto listener = (*tb)->Connect();
  ASSERT_TRUE(sender && listener);

  std::mutex mu;
  std::vector<std::string> seen;
  // Matching on the sender's unique name, path and interface records only this emitter's signals.
  // The mutex guards seen, which the callback fills while the test reads it.
  ASSERT_TRUE((*listener)->Subscribe(
      {.sender = (*sender)->UniqueName(), .path = kPath, .interface = kIface},
      [&](const bus::Signal& s) {
        std::lock_guard lock(mu);
        seen.push_back(s.member + " " + s.body.Type() + " " + s.body.Print());
      }));

  auto emitter = NewEmitter(kPath, kIface);
  emitter->EmitProgress("early", 0.1, "dropped");  // no connection yet: nothing is sent
  emitter->SetConn(*sender);
  emitter->EmitProgress("op1", 0.5, "half way");
  emitter->EmitCompleted("op1", true, "");
  emitter->EmitLicenseRequired("op2", "nix", std::vector<std::string>{"a", "b"});
  emitter->EmitLicenseRequired("op3", "nix", std::nullopt);
  emitter->EmitCompleted("op2", false, "install: boom");
  emitter->EmitUpdatesAvailable(3);

  std::vector<std::string> want = {
      "OperationProgress (sds) ('op1', 0.5, 'half way')",
      "OperationCompleted (sbs) ('op1', true, '')",
      "LicenseRequired (sss) ('op2', 'nix', '[\"a\",\"b\"]')",
      "LicenseRequired (sss) ('op3', 'nix', 'null')",
      "OperationCompleted (sbs) ('op2', false, 'install: boom')",
      "UpdatesAvailable (u) (3,)",
  };
  // Signals arrive asynchronously, so the test waits for enough of them before comparing the whole
  // list. The exact list also shows the early signal was never sent.
  EXPECT_TRUE(tests::WaitFor([&] {
    std::lock_guard lock(mu);
    return seen.size() >= want.size();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, want);
  }

  // After shutdown closed the connection, emitting is silent.
  ASSERT_TRUE((*sender)->Close());
  emitter->EmitCompleted("op4", true, "");
  // Neither call may fail loudly, even with a status holding a byte that is not valid UTF-8.
  emitter->EmitProgress("op4", 1, "bad \xff byte");
}

}  // namespace
}  // namespace vendaro::dbus
