/*
 * Supplies an OS manager that refuses every request: each of its five overrides returns the
 * OS-manager-unavailable error, and it holds no state.
 */
#include "cmd/vendaro-system/os_manager.hpp"

#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::cmd::system {
namespace {

class UnavailableOSManager final : public port::OSManager {
 public:
  platform::Result<api::OSStatus> CheckUpgrade(const platform::Context&) override { return fail(); }
  platform::Status Rollback(const platform::Context&, const std::string&) override {
    return fail();
  }
  platform::Result<api::OSStatus> Status(const platform::Context&) override { return fail(); }
  platform::Status Switch(const platform::Context&, const std::string&,
                          const std::string&) override {
    return fail();
  }
  platform::Status Upgrade(const platform::Context&, const std::string&) override { return fail(); }

 private:
  // One helper serves both return types, since the unexpected error converts to a failed Result
  // and to a failed Status alike.
  static std::unexpected<platform::Error> fail() {
    return platform::Fail(api::ErrOSManagerUnavailable());
  }
};

}  // namespace

std::shared_ptr<port::OSManager> NewOSManager(
    std::shared_ptr<port::OperationEmitter> /*os_emitter*/) {
  return std::make_shared<UnavailableOSManager>();
}

}  // namespace vendaro::cmd::system
