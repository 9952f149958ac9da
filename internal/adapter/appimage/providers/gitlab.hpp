// The GitLab release provider: the first release of a project, read from the GitLab REST
// interface of Config.Host (or the default GitLab host).
#pragma once

#include "internal/adapter/appimage/providers/provider.hpp"

namespace vendaro::appimage::providers {

class GitLab : public UpdateProvider {
 public:
  // Uses endpoints.gitlab_host and endpoints.web_scheme.
  explicit GitLab(Endpoints endpoints = CurrentEndpoints());

  std::string EmbeddedPrefix() const override { return ""; }
  // GitLab reports no sizes, so the download's Content-Length (HEAD) is compared.
  platform::Result<bool> IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                           const Current& current) const override;
  platform::Result<bool> IsNewer(const platform::Context& ctx, const UpdateInfo& resolved,
                                 const Current& current) const override;
  std::string Name() const override { return "gitlab"; }
  platform::Result<UpdateInfo> Resolve(const platform::Context& ctx,
                                       const Config& cfg) const override;

 private:
  std::string default_host_;
  std::string scheme_;
};

}  // namespace vendaro::appimage::providers
