// A private dbus-daemon of the system type with a permissive policy, for integration tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/bus/connection.hpp"
#include "tests/harness/child.hpp"

namespace vendaro::tests {

class TestBus {
 public:
  // Starts the daemon and waits until it listens, at socket (a path of the test's choosing) or,
  // when that is empty, in a directory of the bus's own.
  static Result<std::unique_ptr<TestBus>> Start(std::string socket = {});

  const std::string& Address() const { return address_; }
  // DBUS_SYSTEM_BUS_ADDRESS for programs started on this bus.
  std::pair<std::string, std::string> SystemBusEnv() const {
    return {"DBUS_SYSTEM_BUS_ADDRESS", address_};
  }
  // A directory for the logs and files of this test, removed with the bus.
  const std::string& Dir() const { return dir_.Path(); }

  // Ends the bus daemon: every connection to it is lost.
  void Kill();
  // Ends the bus daemon if it runs and starts a new one at the same address; programs that
  // dial the address again reach the new bus.
  platform::Status Restart();

  // A new private connection as the current user.
  Result<std::shared_ptr<platform::bus::Connection>> Connect() const;

  // True once name has an owner (false when bound passed first).
  bool WaitForName(const std::string& name,
                   std::chrono::milliseconds bound = platform::test_waits::kProcessBound) const;
  bool WaitForNameGone(const std::string& name,
                       std::chrono::milliseconds bound = platform::test_waits::kProcessBound) const;

 private:
  TestBus() = default;
  // Starts the daemon at address_ and waits until it listens.
  platform::Status Launch();
  bool HasOwner(const std::string& name) const;

  TempDir dir_;
  std::string socket_;
  std::string address_;
  int launches_ = 0;
  std::unique_ptr<Child> daemon_;
  std::shared_ptr<platform::bus::Connection> probe_;
};

}  // namespace vendaro::tests
