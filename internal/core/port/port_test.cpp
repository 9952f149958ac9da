/*
 * Checks that the optional backend capabilities are found by dynamic_cast on an object held as a
 * port::Backend. NullBackend implements every required method, failing most of them with
 * ErrBackendUnavailable and answering the list calls with empty vectors. BatchingBackend adds
 * BatchBackend through a second base and remembers the ids given to InstallBatch. The test holds
 * both behind shared_ptr<Backend>, probes them, and calls through the found interface.
 */
#include "internal/core/port/port.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::port {
namespace {

using platform::Context;
using platform::Result;
using platform::Status;

// A backend that answers every request with "backend unavailable".
class NullBackend : public Backend {
 public:
  Status AddRepository(const Context&, const std::string&, const std::string&) override {
    return Unavailable();
  }
  Status ApplyAllUpdates(const Context&, const std::string&) override { return Unavailable(); }
  Status ApplyUpdate(const Context&, const std::string&, const std::string&) override {
    return Unavailable();
  }
  Result<std::vector<api::UpdateInfo>> CheckUpdates(const Context&) override {
    return platform::Fail(api::ErrBackendUnavailable());
  }
  Status Clean(const Context&) override { return Unavailable(); }
  // An error here means the package is not present, so this reports not-found rather than
  // unavailable.
  Result<api::Package> GetDetails(const Context&, const std::string&) override {
    return platform::Fail(api::ErrPackageNotFound());
  }
  // Info has no failure path, so it still answers, and only Backend is set.
  api::BackendInfo Info(const Context&) override {
    api::BackendInfo info;
    info.Backend = "null";
    return info;
  }
  Status Install(const Context&, const std::string&, const std::string&) override {
    return Unavailable();
  }
  // The list calls succeed with empty vectors instead of failing.
  Result<std::vector<api::InstalledPackage>> ListInstalled(const Context&) override {
    return std::vector<api::InstalledPackage>{};
  }
  Result<std::vector<api::Repository>> ListRepositories(const Context&) override {
    return std::vector<api::Repository>{};
  }
  Status Refresh(const Context&) override { return Unavailable(); }
  Status Reinstall(const Context&, const std::string&, const std::string&) override {
    return Unavailable();
  }
  Status RemoveRepository(const Context&, const std::string&) override { return Unavailable(); }
  Result<std::vector<api::SearchResult>> Search(const Context&, const std::string&) override {
    return std::vector<api::SearchResult>{};
  }
  Status Uninstall(const Context&, const std::string&, const std::string&) override {
    return Unavailable();
  }

 private:
  static Status Unavailable() { return platform::Fail(api::ErrBackendUnavailable()); }
};

// With two bases, a cast from Backend* to BatchBackend* is a cross-cast that dynamic_cast resolves
// from the object's dynamic type.
class BatchingBackend : public NullBackend, public BatchBackend {
 public:
  Status ApplyUpdateBatch(const Context&, const std::string&,
                          const std::vector<std::string>&) override {
    return platform::Ok();
  }
  Status InstallBatch(const Context&, const std::string&,
                      const std::vector<std::string>& ids) override {
    // Each call overwrites installed, so it holds only the ids of the last call.
    installed = ids;
    return platform::Ok();
  }
  Status UninstallBatch(const Context&, const std::string&,
                        const std::vector<std::string>&) override {
    return platform::Ok();
  }
  std::vector<std::string> installed;
};

// The facade finds optional capabilities by probing the registered object at each call.
TEST(PortTest, CapabilitiesAreFoundByProbing) {
  std::shared_ptr<Backend> plain = std::make_shared<NullBackend>();
  std::shared_ptr<Backend> batching = std::make_shared<BatchingBackend>();

  // NullBackend does not derive from BatchBackend, so the probe yields nullptr.
  EXPECT_EQ(dynamic_cast<BatchBackend*>(plain.get()), nullptr);
  // Every capability is probed on its own: having BatchBackend does not make an object a
  // RefInstaller.
  EXPECT_EQ(dynamic_cast<RefInstaller*>(batching.get()), nullptr);
  auto* batch = dynamic_cast<BatchBackend*>(batching.get());
  ASSERT_NE(batch, nullptr);
  // Success is tested through the Status's boolean conversion, the same way the xdg code tests
  // !run.status.
  ASSERT_TRUE(batch->InstallBatch(Context::Background(), "op", {"a", "b"}));
  // The reference form of dynamic_cast throws std::bad_cast on a mismatch; here the dynamic type
  // is known to be BatchingBackend.
  EXPECT_EQ(dynamic_cast<BatchingBackend&>(*batching).installed,
            (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(plain->Info(Context::Background()).Backend, "null");
  const auto details = plain->GetDetails(Context::Background(), "x");
  ASSERT_FALSE(details);
  // The error kind is matched with platform::Is rather than by comparing values.
  EXPECT_TRUE(platform::Is(details.error(), api::ErrPackageNotFound()));
}

}  // namespace
}  // namespace vendaro::port
