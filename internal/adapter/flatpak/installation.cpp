#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::flatpak {

platform::Result<std::string> Adapter::InstallationStamp() {
  auto base = appstream::FlatpakBaseDir(scope_);
  if (!base) return platform::Fail(base.error());
  return platform::fs::ChangeStamp(platform::fs::Join(*base, ".changed"));
}

}  // namespace vendaro::flatpak
