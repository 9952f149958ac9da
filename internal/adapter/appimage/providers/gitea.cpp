/*
 * Resolves an AppImage download through a Gitea-style release API for both Codeberg and Forgejo.
 * The two providers differ only in how they pick the host. giteaResolve checks the repo before
 * sending any request. It then fetches either the single latest release or the whole release list,
 * decodes either into one vector, and returns the first release that passes the draft, tag and
 * asset-pattern checks. Each provider's IsUpdateAvailable runs Resolve and passes the result to
 * sizeTest.
 */
#include "internal/adapter/appimage/providers/gitea.hpp"

#include "internal/adapter/appimage/providers/releases.hpp"
#include "internal/adapter/appimage/providers/shared.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

using platform::Fail;

platform::Result<UpdateInfo> giteaResolve(const platform::Context& ctx, std::string_view scheme,
                                          std::string_view host, const Config& cfg) {
  if (cfg.Repo.empty()) return Fail("missing repo (owner/repo)");
  // The slashes are trimmed before the check, so "/o/app/" is accepted as "o/app". Paths such as
  // "o/../../admin" or "o/a/b" fail here, and no request is made.
  if (!plainRepoPath(trimSlashes(cfg.Repo), 2, false)) {
    return Fail(platform::Errorf("invalid repo {} (owner/repo)", platform::GoQuote(cfg.Repo)));
  }
  std::string path = fmt::format("/api/v1/repos/{}/releases", trimSlashes(cfg.Repo));
  // The "/latest" endpoint is used only when prereleases are off and the tag names the newest
  // release. That endpoint returns one object, so a JSON array in this mode fails as "release
  // parse".
  const bool latest = !cfg.AllowPrereleases && isNewestTag(cfg.Tag);
  if (latest) path += "/latest";
  auto body = httpGetUA(ctx, fmt::format("{}://{}{}", scheme, host, path));
  if (!body) return Fail(body.error());

  std::vector<releaseRecord> releases;
  if (latest) {
    releaseRecord one;
    auto j = platform::ParseJson(*body, kReleaseBounds);
    if (!j) return Fail(platform::Wrap("release parse", j.error()));
    if (auto st = platform::DecodeValue(*j, "", one); !st) {
      return Fail(platform::Wrap("release parse", st.error()));
    }
    releases.push_back(std::move(one));
  } else if (auto st = platform::DecodeJsonList(*body, releases, kReleaseBounds); !st) {
    return Fail(platform::Wrap("releases parse", st.error()));
  }

  for (const auto& r : releases) {
    // When prereleases are allowed, drafts are accepted too.
    if (!cfg.AllowPrereleases && (r.draft || r.prerelease)) continue;
    // A named tag must match tag_name exactly: "v1.0" and "1.0" are different tags.
    if (!isNewestTag(cfg.Tag) && r.tag_name != cfg.Tag) continue;
    const auto i = pickBestAsset(assetNames(r), cfg.AssetPattern);
    // A release without a matching asset is skipped, so an older release can win.
    if (!i) continue;
    UpdateInfo info;
    info.DownloadURL = r.assets[*i].browser_download_url;
    info.Size = r.assets[*i].size;
    info.Version = versionText(r.tag_name, r.name);
    return info;
  }
  // The error shows the repo as configured, before the slashes are trimmed.
  return Fail(platform::Errorf("no asset matching {} in {}", platform::GoQuote(cfg.AssetPattern),
                               cfg.Repo));
}

Codeberg::Codeberg(Endpoints endpoints)
    : default_host_(std::move(endpoints.codeberg_host)), scheme_(std::move(endpoints.web_scheme)) {}

platform::Result<UpdateInfo> Codeberg::Resolve(const platform::Context& ctx,
                                               const Config& cfg) const {
  // A configured host overrides Codeberg's default host.
  return giteaResolve(ctx, scheme_, cfg.Host.empty() ? default_host_ : cfg.Host, cfg);
}

platform::Result<bool> Codeberg::IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                                   const Current& current) const {
  return sizeTest(Resolve(ctx, cfg), current);
}

Forgejo::Forgejo(Endpoints endpoints) : scheme_(std::move(endpoints.web_scheme)) {}

platform::Result<UpdateInfo> Forgejo::Resolve(const platform::Context& ctx,
                                              const Config& cfg) const {
  // Forgejo has no default host, so it fails here before any request is made.
  if (cfg.Host.empty()) return Fail("forgejo: host required");
  return giteaResolve(ctx, scheme_, cfg.Host, cfg);
}

platform::Result<bool> Forgejo::IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                                  const Current& current) const {
  return sizeTest(Resolve(ctx, cfg), current);
}

}  // namespace vendaro::appimage::providers
