#include "cmd/common/entries.hpp"

#include "internal/adapter/appimage/paths.hpp"
#include "internal/adapter/config/appimage.hpp"

namespace vendaro::cmd {

platform::Result<xdg::Exports> AppImageExportsWith(const api::Scope& scope,
                                                   const config::Dirs& dirs) {
  // The storage directory the backend was built with: the settings give it to both.
  const auto settings = config::LoadAppImageSettings(scope, dirs);
  auto e = appimage::ExportsFor(scope, settings.value.StorageDir);
  if (!e) return platform::Fail(e.error());
  return xdg::Exports{.Applications = e->desktopDir, .Icons = e->iconDir, .Bin = e->binDir};
}

platform::Result<xdg::Exports> AppImageExports(const api::Scope& scope) {
  return AppImageExportsWith(scope, {});
}

}  // namespace vendaro::cmd
