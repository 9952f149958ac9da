// A fake OS-image manager: Status and CheckUpgrade answer the status set on it; every call is
// recorded and can be scripted (FakeCore), e.g. held at a gate to keep an operation pending.
#pragma once

#include <memory>
#include <string>

#include "internal/core/port/os.hpp"
#include "internal/testkit/fake_core.hpp"

namespace vendaro::testkit {

class FakeOSManager : public virtual FakeCore, public port::OSManager {
 public:
  FakeOSManager() { SetName("bootc"); }

  void SetStatus(api::OSStatus status);
  // A status whose booted deployment has this image.
  void SetBooted(const std::string& image);

  platform::Result<api::OSStatus> CheckUpgrade(const platform::Context&) override;
  platform::Status Rollback(const platform::Context&, const std::string& op) override;
  platform::Result<api::OSStatus> Status(const platform::Context&) override;
  platform::Status Switch(const platform::Context&, const std::string& op,
                          const std::string& image) override;
  platform::Status Upgrade(const platform::Context&, const std::string& op) override;

 private:
  api::OSStatus status_;
};

}  // namespace vendaro::testkit
