// The update providers of internal/adapter/appimage/providers behind the backend's narrow
// view of them.
#include "internal/adapter/appimage/updates.hpp"

#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/adapter/appimage/providers/registry.hpp"

namespace vendaro::appimage {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Fields are in Release's order: download URL, zsync URL, version, SHA-256.
Release fromInfo(const providers::UpdateInfo& info) {
  return Release{info.DownloadURL, info.ZsyncURL, info.Version, info.SHA256};
}

class registryProviders : public UpdateProviders {
 public:
  // The "github" provider is looked up on each call and given a configuration with only the
  // repository set.
  Result<Release> ResolveGitHub(const Context& ctx, const std::string& repo) override {
    auto github = providers::ByName("github");
    if (!github) return Fail(github.error());
    providers::Config cfg;
    cfg.Repo = repo;
    auto info = (*github)->Resolve(ctx, cfg);
    if (!info) return Fail(info.error());
    return fromInfo(*info);
  }

  const platform::Error& NoInstallableRelease() const override {
    return providers::ErrNoInstallableRelease();
  }

  // Nothing is returned when no provider takes the information or its configuration cannot be
  // marshalled; the text records the provider's name and the information as given.
  std::optional<Embedded> ForEmbedded(const std::string& update_info) override {
    auto p = providers::ForEmbedded(update_info);
    if (!p) return std::nullopt;
    providers::Config cfg;
    cfg.Provider = p->Name();
    cfg.Embedded = update_info;
    auto text = providers::MarshalConfig(cfg);
    if (!text) return std::nullopt;
    return Embedded{p->Name(), *text};
  }

  // The lookup only checks that the name is registered; the name returned is the one from the
  // configuration.
  Result<std::string> ProviderOf(const std::string& config) override {
    auto cfg = providers::UnmarshalConfig(config);
    if (!cfg) return Fail(cfg.error());
    if (cfg->Provider.empty()) return Fail("config missing provider");
    auto p = providers::ByName(cfg->Provider);
    if (!p) return Fail(p.error());
    return cfg->Provider;
  }

  // Both the provider lookup and the decoding are done, but nothing is resolved.
  Status Usable(const std::string& provider, const std::string& config) override {
    auto p = source(provider, config);
    if (!p) return Fail(p.error());
    return platform::Ok();
  }

  Result<std::optional<Release>> CheckUpdate(const Context& ctx, const std::string& provider,
                                             const std::string& config,
                                             const CurrentFile& current) override {
    auto p = source(provider, config);
    if (!p) return Fail(p.error());
    auto info = p->first->Resolve(ctx, p->second);
    if (!info) return Fail(info.error());
    providers::Current cur;
    cur.Path = current.Path;
    cur.SourceURL = current.SourceURL;
    cur.Size = current.Size;
    cur.Version = current.Version;
    // The resolved release is compared with the installed file; an error from either Resolve or
    // IsNewer is passed up unchanged.
    auto newer = p->first->IsNewer(ctx, *info, cur);
    if (!newer) return Fail(newer.error());
    // A release that is not newer is a success with no value, not an error.
    if (!*newer) return std::optional<Release>();
    return std::optional<Release>(fromInfo(*info));
  }

  Result<Release> Resolve(const Context& ctx, const std::string& provider,
                          const std::string& config) override {
    auto p = source(provider, config);
    if (!p) return Fail(p.error());
    auto info = p->first->Resolve(ctx, p->second);
    if (!info) return Fail(info.error());
    return fromInfo(*info);
  }

  // The token is handed to the providers' own setting; this object keeps nothing.
  void SetGitHubToken(const std::string& token) override { providers::SetGitHubToken(token); }

 private:
  using Source = std::pair<std::shared_ptr<const providers::UpdateProvider>, providers::Config>;
  // The provider is chosen by the provider argument; the Provider field inside the decoded
  // configuration is not compared with it.
  static Result<Source> source(const std::string& provider, const std::string& config) {
    auto p = providers::ByName(provider);
    if (!p) return Fail(p.error());
    auto cfg = providers::UnmarshalConfig(config);
    if (!cfg) return Fail(cfg.error());
    return Source{*p, *cfg};
  }
};

}  // namespace

// A fresh object on each call; registryProviders has no fields, so instances differ in nothing.
std::shared_ptr<UpdateProviders> defaultProviders() {
  return std::make_shared<registryProviders>();
}

}  // namespace vendaro::appimage
