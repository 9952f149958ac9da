#include "internal/adapter/appimage/appimage.hpp"

namespace vendaro::appimage {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;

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
