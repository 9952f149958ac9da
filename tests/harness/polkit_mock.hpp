// polkit for tests: python3-dbusmock's polkitd template on the test bus, and a bus monitor
// that counts the CheckAuthorization calls polkit receives.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/bus/connection.hpp"
#include "tests/harness/child.hpp"
#include "tests/harness/test_bus.hpp"

namespace vendaro::tests {

class PolkitMock {
 public:
  static Result<std::unique_ptr<PolkitMock>> Start(const TestBus& bus);
  ~PolkitMock();

  // The actions polkit grants from now on (all others are refused).
  Status SetAllowed(const std::vector<std::string>& actions);
  // Checks of these actions get no answer (a dialog nobody answers) until released.
  Status SimulateHangActions(const std::vector<std::string>& actions);
  Status ReleaseHangingCalls();

  // CheckAuthorization calls polkit has received so far, every call made before this one
  // included.
  Result<int> Checks();

 private:
  PolkitMock() = default;
  Status Mock(const char* member, const platform::bus::Variant& args);

  struct Counts {
    std::mutex mu;
    std::condition_variable cv;
    int checks = 0;
    int pings = 0;
    std::string control_name;
  };

  std::unique_ptr<Child> mock_;
  std::shared_ptr<platform::bus::Connection> control_;
  std::shared_ptr<platform::bus::Connection> monitor_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  int pings_sent_ = 0;
};

inline constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
inline constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";

}  // namespace vendaro::tests
