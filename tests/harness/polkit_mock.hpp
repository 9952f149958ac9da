// polkit for tests: python3-dbusmock's polkitd template (or our polkitd_unanswered.py, whose
// checks wait until cancelled) on the test bus, and a bus monitor that counts the
// CheckAuthorization calls polkit receives.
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

enum class PolkitTemplate {
  kStock,       // python3-dbusmock's polkitd
  kUnanswered,  // tests/harness/polkitd_unanswered.py
};

class PolkitMock {
 public:
  static Result<std::unique_ptr<PolkitMock>> Start(const TestBus& bus,
                                                   PolkitTemplate tmpl = PolkitTemplate::kStock);
  ~PolkitMock();

  // The actions polkit grants from now on (all others are refused).
  Status SetAllowed(const std::vector<std::string>& actions);
  // Checks of these actions get no answer (a dialog nobody answers) until released.
  Status SimulateHangActions(const std::vector<std::string>& actions);
  Status ReleaseHangingCalls();

  // CheckAuthorization calls polkit has received so far, every call made before this one
  // included.
  Result<int> Checks();

  // kUnanswered only: the subjects of the checks still waiting, and the cancellation ids
  // that CancelCheckAuthorization ended so far.
  Result<std::vector<std::string>> Waiting();
  Result<std::vector<std::string>> Cancelled();

 private:
  PolkitMock() = default;
  Result<platform::bus::Variant> Mock(const char* member, const platform::bus::Variant& args);
  Result<std::vector<std::string>> MockList(const char* member);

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
