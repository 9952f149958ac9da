/*
 * Finds the newest installable AppImage among a GitHub repository's releases and decides whether
 * it is newer than the installed file. Resolve takes the repo, pattern and tag from an embedded
 * "gh-releases-zsync|" string, or from the config fields. It checks the repo, then fetches up to
 * 30 releases through githubGet, which adds the API headers and an optional token and turns HTTP
 * statuses into errors. It picks the first release with a matching asset, and falls back to
 * prereleases if no stable release matches. The chosen file is paired with its ".zsync" file and
 * its sha256 digest. IsNewer compares hashes when both are known and sizes otherwise.
 */
#include "internal/adapter/appimage/providers/github.hpp"

#include <algorithm>

#include "internal/adapter/appimage/providers/releases.hpp"
#include "internal/adapter/appimage/providers/shared.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

namespace {

using platform::Error;
using platform::Fail;

constexpr std::string_view kZsync = ".zsync";

struct Decoded {
  std::string repo, pattern, tag;
};

Decoded decodeGithubConfig(const Config& cfg) {
  if (cfg.Embedded.starts_with("gh-releases-zsync|")) {
    // At most five fields: the pattern keeps any further "|".
    std::vector<std::string> fields;
    std::string_view rest = cfg.Embedded;
    // For example, "gh-releases-zsync|own|app|latest|App-*.AppImage" splits into four fields, with
    // "App-*.AppImage" left in rest. That gives the repo "own/app" and the tag "latest".
    while (fields.size() < 4) {
      const auto bar = rest.find('|');
      if (bar == std::string_view::npos) break;
      fields.emplace_back(rest.substr(0, bar));
      rest.remove_prefix(bar + 1);
    }
    // With fewer than four "|", the embedded string is ignored and the config fields are used
    // instead.
    if (fields.size() == 4) return {fields[1] + "/" + fields[2], std::string(rest), fields[3]};
  }
  return {cfg.Repo, cfg.AssetPattern, cfg.Tag};
}

const releaseAsset* FindAsset(const releaseRecord& r, std::string_view name) {
  for (const auto& a : r.assets) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The asset chosen in a release, or nullptr. A ".zsync" file only counts when the file it
// describes is in the same release: on its own it is nothing to install.
const releaseAsset* Choose(const releaseRecord& r, std::string_view pattern) {
  std::vector<std::string> names;
  std::vector<const releaseAsset*> assets;
  for (const auto& a : r.assets) {
    std::string_view n = a.name;
    // names and assets stay parallel, so the index that pickBestAsset returns maps back to the
    // right asset.
    if (n.ends_with(kZsync) && FindAsset(r, n.substr(0, n.size() - kZsync.size())) == nullptr) {
      continue;
    }
    names.push_back(a.name);
    assets.push_back(&a);
  }
  const auto i = pickBestAsset(names, pattern);
  return i ? assets[*i] : nullptr;
}

// The message starts with the sentinel's own text and wraps the sentinel, so callers can still
// match ErrNoInstallableRelease.
Error NoInstallable(std::string text) {
  return platform::WrapText(ErrNoInstallableRelease().What() + ": " + text,
                            ErrNoInstallableRelease());
}

}  // namespace

GitHub::GitHub(Endpoints endpoints) : api_base_(std::move(endpoints.github_api_base)) {}

platform::Result<std::string> GitHub::githubGet(const platform::Context& ctx,
                                                const std::string& url) const {
  // The function-local static client is built on the first call and shared by every GitHub
  // instance. Its body limit is the same one used for decoding releases.
  static const platform::http::Client client(platform::http::ClientOptions{
      .timeout = kRequestTimeout,
      .max_body_bytes = static_cast<int64_t>(kReleaseBounds.max_bytes),
      .user_agent = kUserAgent});
  platform::http::Request req;
  req.url = url;
  req.headers.Add("Accept", "application/vnd.github+json");
  req.headers.Add("X-GitHub-Api-Version", "2022-11-28");
  req.headers.Add("User-Agent", kUserAgent);
  // The header goes to this request's host only: libcurl drops it when a redirect leads to
  // another host, port or scheme.
  if (const std::string token = currentGitHubToken(); !token.empty()) {
    req.headers.Add("Authorization", "Bearer " + token);
  }
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(platform::Wrap("github api", resp.error()));
  // A 404 is reported as "nothing installable" and carries the URL.
  if (resp->status == 404) return Fail(NoInstallable("repository not found (" + url + ")"));
  // A 403 counts as a rate limit only when the body says so. Any other 403 falls through to the
  // generic status error.
  if (resp->status == 403 && resp->body.find("rate limit") != std::string::npos) {
    return Fail(
        "github: rate limit reached; add a GitHub token under Sources \u203a AppImage to raise it");
  }
  if (resp->status != 200) return Fail(platform::Errorf("github: status {}", resp->status));
  return std::move(resp->body);
}

platform::Result<UpdateInfo> GitHub::Resolve(const platform::Context& ctx,
                                             const Config& cfg) const {
  const Decoded d = decodeGithubConfig(cfg);
  if (d.repo.empty()) return Fail("github: missing repo");
  // The repository becomes part of the request path (and the token goes with the request).
  if (!plainRepoPath(d.repo, 2, false)) {
    return Fail(NoInstallable(fmt::format("invalid repository {}", platform::GoQuote(d.repo))));
  }
  // Only the first page of up to 30 releases is examined.
  auto body = githubGet(ctx, api_base_ + "/repos/" + d.repo + "/releases?per_page=30");
  if (!body) return Fail(body.error());

  std::vector<releaseRecord> releases;
  if (auto st = platform::DecodeJsonList(*body, releases, kReleaseBounds); !st) {
    return Fail(platform::Wrap("github releases parse", st.error()));
  }
  if (releases.empty()) return Fail(NoInstallable(d.repo + " has no releases"));

  auto find = [&](bool admit_prereleases) -> std::pair<const releaseRecord*, const releaseAsset*> {
    for (const auto& r : releases) {
      // Drafts are always skipped. Prereleases are skipped only when admit_prereleases is false.
      if (r.draft || (r.prerelease && !admit_prereleases)) continue;
      if (!isNewestTag(d.tag) && r.tag_name != d.tag) continue;
      if (const releaseAsset* a = Choose(r, d.pattern)) return {&r, a};
    }
    return {nullptr, nullptr};
  };
  auto [release, chosen] = find(cfg.AllowPrereleases);
  // If no stable release matches, a second pass admits prereleases, so a repository that has only
  // prereleases still resolves.
  if (release == nullptr && !cfg.AllowPrereleases) std::tie(release, chosen) = find(true);
  if (release == nullptr) {
    return Fail(NoInstallable(
        fmt::format("no asset matching {} in {}", platform::GoQuote(d.pattern), d.repo)));
  }

  const releaseAsset* download = chosen;
  const releaseAsset* zsync = nullptr;
  // When the pick is a ".zsync" file, the download is its base file. Choose has already checked
  // that the base file exists in this release, so download is not null.
  if (std::string_view(chosen->name).ends_with(kZsync)) {
    download = FindAsset(*release, chosen->name.substr(0, chosen->name.size() - kZsync.size()));
    zsync = chosen;
  } else {
    zsync = FindAsset(*release, chosen->name + std::string(kZsync));
  }

  UpdateInfo info;
  info.DownloadURL = download->browser_download_url;
  info.Size = download->size;
  info.ZsyncURL = zsync != nullptr ? zsync->browser_download_url : "";
  info.Version = versionText(release->tag_name, release->name);
  // For example, the digest "sha256:abc" gives the SHA256 "abc". Any other digest leaves SHA256
  // empty, so IsNewer uses the size rule.
  if (download->digest.starts_with("sha256:")) info.SHA256 = download->digest.substr(7);
  return info;
}

platform::Result<bool> GitHub::IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                                 const Current& current) const {
  auto info = Resolve(ctx, cfg);
  if (!info) return Fail(info.error());
  return IsNewer(ctx, *info, current);
}

platform::Result<bool> GitHub::IsNewer(const platform::Context&, const UpdateInfo& resolved,
                                       const Current& current) const {
  // The hashes decide only when both are known. Otherwise sizeRule compares the sizes.
  if (!resolved.SHA256.empty() && !current.SHA256.empty()) return resolved.SHA256 != current.SHA256;
  return sizeRule(resolved.Size, current.Size);
}

}  // namespace vendaro::appimage::providers
