/*
 * Implements the GitLab release provider. Resolve checks the repository path and escapes the whole
 * path as one URL segment. It then fetches the project's release list from Config.Host (or the
 * default host) using the configured scheme, and decodes it into local structs within the shared
 * bounds. After keeping only the requested tag, if one is given, it takes an asset from the first
 * remaining release. Since Resolve sets no size, hash or zsync URL, IsNewer asks the download for
 * its length with a HEAD request and applies the size rule.
 */
#include "internal/adapter/appimage/providers/gitlab.hpp"

#include "internal/adapter/appimage/providers/shared.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

namespace {

using platform::Fail;
using platform::Json;

// One entry of a release's assets.links. direct_asset_url, when non-empty, is used instead of url
// as the download.
struct link {
  std::string name;
  std::string url;
  std::string direct_asset_url;
};

struct releaseAssets {
  std::vector<link> links;
};

struct release {
  std::string tag_name;
  std::string name;
  releaseAssets assets;
};

// Members are read in order and the first failing status is returned, so decoding stops at the
// first bad member.
platform::Status FromJson(const Json& in, link& l) {
  if (auto st = platform::Get(in, "name", l.name); !st) return st;
  if (auto st = platform::Get(in, "url", l.url); !st) return st;
  return platform::Get(in, "direct_asset_url", l.direct_asset_url);
}

platform::Status FromJson(const Json& in, releaseAssets& a) {
  return platform::Get(in, "links", a.links);
}

// The list decoder reaches these overloads for each release, then for its assets and their links.
platform::Status FromJson(const Json& in, release& r) {
  if (auto st = platform::Get(in, "tag_name", r.tag_name); !st) return st;
  if (auto st = platform::Get(in, "name", r.name); !st) return st;
  return platform::Get(in, "assets", r.assets);
}

}  // namespace

// Only the host and scheme are kept; the other endpoint fields do not concern GitLab.
GitLab::GitLab(Endpoints endpoints)
    : default_host_(std::move(endpoints.gitlab_host)), scheme_(std::move(endpoints.web_scheme)) {}

platform::Result<UpdateInfo> GitLab::Resolve(const platform::Context& ctx,
                                             const Config& cfg) const {
  // The empty case is checked first so that it gets its own message instead of "invalid repo".
  if (cfg.Repo.empty()) return Fail("gitlab: missing repo (owner/repo or group/subgroup/repo)");
  // Slashes at either end are trimmed first, so "/group/sub/app/" passes. The tests show that
  // "solo" and paths containing ".." are rejected before any request.
  if (!plainRepoPath(trimSlashes(cfg.Repo), 2, true)) {
    return Fail(platform::Errorf("gitlab: invalid repo {}", platform::GoQuote(cfg.Repo)));
  }
  // The path goes in as a single escaped segment: "group/sub/app" becomes "group%2Fsub%2Fapp".
  const std::string project = platform::http::EscapePathSegment(trimSlashes(cfg.Repo));
  const std::string host = cfg.Host.empty() ? default_host_ : cfg.Host;
  auto body =
      httpGetUA(ctx, fmt::format("{}://{}/api/v4/projects/{}/releases", scheme_, host, project));
  // The HTTP error is passed on unwrapped (for example "http 404 for <url>"), so it never counts
  // as ErrNoInstallableRelease.
  if (!body) return Fail(body.error());

  std::vector<release> releases;
  // kReleaseBounds caps nesting and item counts, and the hostile-body test expects oversized
  // answers to fail here.
  if (auto st = platform::DecodeJsonList(*body, releases, kReleaseBounds); !st) {
    return Fail(platform::Wrap("gitlab releases parse", st.error()));
  }
  // An empty tag or "latest" keeps the whole list. Any other tag keeps only exact tag_name
  // matches, in their original order.
  if (!isNewestTag(cfg.Tag)) {
    std::erase_if(releases, [&](const release& r) { return r.tag_name != cfg.Tag; });
  }
  // An empty list and a tag with no match both end here with the same message.
  if (releases.empty()) return Fail("gitlab: no releases");

  // Only the first release is searched. An older release with a matching asset is not tried.
  const release& newest = releases.front();
  std::vector<std::string> names;
  for (const auto& l : newest.assets.links) names.push_back(l.name);
  const auto i = pickBestAsset(names, cfg.AssetPattern);
  if (!i) {
    return Fail(
        platform::Errorf("gitlab: no asset matching {}", platform::GoQuote(cfg.AssetPattern)));
  }
  const link& chosen = newest.assets.links[*i];
  UpdateInfo info;
  info.DownloadURL = chosen.direct_asset_url.empty() ? chosen.url : chosen.direct_asset_url;
  // The version comes from the tag and the name; in the tests "v2.0" gives "2.0".
  info.Version = versionText(newest.tag_name, newest.name);
  return info;
}

platform::Result<bool> GitLab::IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                                 const Current& current) const {
  // Every call resolves afresh; a caller that already holds a resolution can call IsNewer
  // directly.
  auto info = Resolve(ctx, cfg);
  if (!info) return Fail(info.error());
  return IsNewer(ctx, *info, current);
}

platform::Result<bool> GitLab::IsNewer(const platform::Context& ctx, const UpdateInfo& resolved,
                                       const Current& current) const {
  // Resolve above leaves Size at 0, so after it this shortcut never applies and the HEAD request
  // is made.
  if (resolved.Size > 0 && current.Size > 0) return resolved.Size != current.Size;
  // Bounded like every other request: the caller's context and the 30 s client time-out.
  auto length = headContentLength(ctx, resolved.DownloadURL);
  // A failed HEAD (a 404, or a host that cannot be reached) is returned as an error, never taken
  // as the file's length.
  if (!length) return Fail(length.error());
  // Example: a Content-Length of 2048 against 1000 is an update, against 2048 it is not, and
  // against an unknown 0 it is not.
  return sizeRule(*length, current.Size);
}

}  // namespace vendaro::appimage::providers
