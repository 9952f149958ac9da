// The GitHub release provider: the newest installable AppImage among the releases of a
// repository, read from GitHub's REST interface.
#pragma once

#include "internal/adapter/appimage/providers/provider.hpp"

namespace vendaro::appimage::providers {

class GitHub : public UpdateProvider {
 public:
  // Only endpoints.github_api_base is used.
  explicit GitHub(Endpoints endpoints = CurrentEndpoints());

  std::string EmbeddedPrefix() const override { return "gh-releases-zsync|"; }
  // Both hashes known: they differ; otherwise the size rule.
  platform::Result<bool> IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                           const Current& current) const override;
  platform::Result<bool> IsNewer(const platform::Context& ctx, const UpdateInfo& resolved,
                                 const Current& current) const override;
  std::string Name() const override { return "github"; }
  // Errors meaning the repository has nothing installable wrap ErrNoInstallableRelease.
  platform::Result<UpdateInfo> Resolve(const platform::Context& ctx,
                                       const Config& cfg) const override;

 private:
  platform::Result<std::string> githubGet(const platform::Context& ctx,
                                          const std::string& url) const;

  std::string api_base_;
};

}  // namespace vendaro::appimage::providers
