#include "internal/adapter/appimage/appimage.hpp"

namespace vendaro::appimage {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {
class noProviders : public UpdateProviders {
 public:
  Result<Release> ResolveGitHub(const Context&, const std::string&) override { return Fail(err_); }
  const platform::Error& NoInstallableRelease() const override { return err_; }
  std::optional<Embedded> ForEmbedded(const std::string&) override { return std::nullopt; }
  Result<std::string> ProviderOf(const std::string&) override { return Fail(err_); }
  Status Usable(const std::string&, const std::string&) override { return Fail(err_); }
  Result<bool> IsUpdateAvailable(const Context&, const std::string&, const std::string&,
                                 const CurrentFile&) override {
    return Fail(err_);
  }
  Result<Release> Resolve(const Context&, const std::string&, const std::string&) override {
    return Fail(err_);
  }
  void SetGitHubToken(const std::string&) override {}

 private:
  platform::Error err_{"no update providers"};
};
}  // namespace

std::shared_ptr<UpdateProviders> defaultProviders() { return std::make_shared<noProviders>(); }

Status Adapter::ApplyAllUpdates(const Context&, const std::string&) { return Fail("todo"); }
Status Adapter::ApplyUpdate(const Context&, const std::string&, const std::string&) {
  return Fail("todo");
}
Result<std::vector<api::UpdateInfo>> Adapter::CheckUpdates(const Context&) { return Fail("todo"); }
Status Adapter::Clean(const Context&) { return Fail("todo"); }
Status Adapter::Install(const Context&, const std::string&, const std::string&) {
  return Fail("todo");
}
Status Adapter::Reinstall(const Context&, const std::string&, const std::string&) {
  return Fail("todo");
}
Status Adapter::Uninstall(const Context&, const std::string&, const std::string&) {
  return Fail("todo");
}
Result<std::vector<api::AppImageVersion>> Adapter::ListVersions(const Context&,
                                                                const std::string&) {
  return Fail("todo");
}
Status Adapter::Rollback(const Context&, const std::string&, const std::string&) {
  return Fail("todo");
}
Status Adapter::ClearUpdateSource(const Context&, const std::string&) { return Fail("todo"); }
Status Adapter::SetUpdateSource(const Context&, const std::string&, const std::string&) {
  return Fail("todo");
}

}  // namespace vendaro::appimage
