#include "cmd/common/entries.hpp"

#include "internal/adapter/appimage/paths.hpp"

namespace vendaro::cmd {

platform::Result<xdg::Exports> AppImageExports(const api::Scope& scope) {
  auto e = appimage::ExportsFor(scope);
  if (!e) return platform::Fail(e.error());
  return xdg::Exports{.Applications = e->desktopDir, .Icons = e->iconDir, .Bin = e->binDir};
}

}  // namespace vendaro::cmd
