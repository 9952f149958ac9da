// Providers without a release service: a file that always lives at one URL (StaticFile,
// also for embedded "zsync|<url>" information) and a file with a ".zsync" file beside it
// (Zsync).
#pragma once

#include "internal/adapter/appimage/providers/provider.hpp"

namespace vendaro::appimage::providers {

class StaticFile : public UpdateProvider {
 public:
  std::string EmbeddedPrefix() const override { return "zsync|"; }
  // The size rule with the size a HEAD request reports.
  platform::Result<bool> IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                           const Current& current) const override;
  std::string Name() const override { return "static"; }
  platform::Result<UpdateInfo> Resolve(const platform::Context& ctx,
                                       const Config& cfg) const override;
};

// Makes no request and knows no size, so it never reports an update by itself.
class Zsync : public UpdateProvider {
 public:
  std::string EmbeddedPrefix() const override { return ""; }
  platform::Result<bool> IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                           const Current& current) const override;
  std::string Name() const override { return "zsync"; }
  platform::Result<UpdateInfo> Resolve(const platform::Context& ctx,
                                       const Config& cfg) const override;
};

}  // namespace vendaro::appimage::providers
