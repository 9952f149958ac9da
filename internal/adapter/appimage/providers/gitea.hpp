// Gitea-style release providers: Codeberg (default host) and Forgejo (host required), both
// through the Gitea REST interface.
#pragma once

#include "internal/adapter/appimage/providers/provider.hpp"

namespace vendaro::appimage::providers {

// The Gitea-style resolution against scheme://host: the latest release, or with a tag or
// prereleases the release list.
platform::Result<UpdateInfo> giteaResolve(const platform::Context& ctx, std::string_view scheme,
                                          std::string_view host, const Config& cfg);

class Codeberg : public UpdateProvider {
 public:
  // Uses endpoints.codeberg_host and endpoints.web_scheme.
  explicit Codeberg(Endpoints endpoints = CurrentEndpoints());

  std::string EmbeddedPrefix() const override { return ""; }
  platform::Result<bool> IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                           const Current& current) const override;
  std::string Name() const override { return "codeberg"; }
  platform::Result<UpdateInfo> Resolve(const platform::Context& ctx,
                                       const Config& cfg) const override;

 private:
  std::string default_host_;
  std::string scheme_;
};

class Forgejo : public UpdateProvider {
 public:
  // Uses endpoints.web_scheme; there is no default host.
  explicit Forgejo(Endpoints endpoints = CurrentEndpoints());

  std::string EmbeddedPrefix() const override { return ""; }
  platform::Result<bool> IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                           const Current& current) const override;
  std::string Name() const override { return "forgejo"; }
  platform::Result<UpdateInfo> Resolve(const platform::Context& ctx,
                                       const Config& cfg) const override;

 private:
  std::string scheme_;
};

}  // namespace vendaro::appimage::providers
