// Update providers of installed AppImages: the stored update configuration, what a provider
// is told about the installed file, what it resolves, and the interface every provider
// implements. The registry (registry.hpp) finds a provider by name or by the update
// information embedded in an AppImage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::appimage::providers {

// One update source, kept as JSON text in the AppImage table (MarshalConfig).
struct Config {
  std::string Provider{};  // "provider": provider name
  std::string Embedded{};  // "embedded": update information embedded in the AppImage
  std::string Repo{};      // "repo": "owner/repo" (GitLab also "group/subgroup/repo")
  std::string Host{};      // "host": server of GitLab, Codeberg and Forgejo
  std::string URL{};       // "url": a file URL (static, zsync) or directory URL (FTP)
  std::string
      AssetPattern{};  // "asset_pattern": shell pattern for the file name; empty: any AppImage
  std::string Tag{};   // "tag": release tag; empty or "latest": the newest release
  bool AllowPrereleases = false;  // "allow_prereleases"
};

// The installed file as the caller describes it.
struct Current {
  std::string Path{};
  std::string SourceURL{};  // where the installed file came from; empty when unknown
  int64_t Size = 0;         // bytes; 0 when unknown
  std::string SHA1{};
  std::string SHA256{};  // lower-case hex; empty when unknown
  std::string Version{};
};

// One resolved download.
struct UpdateInfo {
  std::string DownloadURL{};
  std::string ZsyncURL{};  // empty when none
  std::string Version{};   // empty when unknown
  std::string SHA256{};    // hex; empty when unknown
  int64_t Size = 0;        // 0 or negative when unknown
};

// A provider holds no state and is safe for concurrent use.
class UpdateProvider {
 public:
  virtual ~UpdateProvider() = default;
  // The prefix of embedded update information this provider handles, or empty.
  virtual std::string EmbeddedPrefix() const = 0;
  // Resolves cfg and compares the result with the installed file (IsNewer).
  virtual platform::Result<bool> IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                                   const Current& current) const = 0;
  // Whether resolved, what Resolve gave, is an update of the installed file; the size rule
  // unless the provider compares otherwise. Lets a caller that needs the resolution anyway
  // resolve only once.
  virtual platform::Result<bool> IsNewer(const platform::Context& ctx, const UpdateInfo& resolved,
                                         const Current& current) const;
  // The provider name kept in the AppImage table.
  virtual std::string Name() const = 0;
  // The newest download that cfg describes.
  virtual platform::Result<UpdateInfo> Resolve(const platform::Context& ctx,
                                               const Config& cfg) const = 0;
};

// "no installable release": the repository has nothing to install (wrapped by the GitHub
// provider; test with platform::Is).
const platform::Error& ErrNoInstallableRelease();

// Compact JSON; members left out when empty or false. "marshal update config: %w".
platform::Result<std::string> MarshalConfig(const Config& cfg);
// The empty text gives the empty Config. Unknown members are ignored; member names match
// exactly or, failing that, ignoring case. "unmarshal update config: %w".
platform::Result<Config> UnmarshalConfig(std::string_view text);

// The process-wide GitHub token (empty: the environment's GITHUB_TOKEN is used). It is sent
// only to the GitHub REST interface, never logged and never put into an error text.
void SetGitHubToken(std::string token);

// Addresses of the services the providers talk to. The defaults are the public services;
// a different value is for a private mirror or a test server.
struct Endpoints {
  // Root of the GitHub REST interface (the token goes only to requests below it).
  std::string github_api_base = "https://api.github.com";
  // Used when a Config names no host.
  std::string gitlab_host = "gitlab.com";
  std::string codeberg_host = "codeberg.org";
  // Scheme of the GitLab and Gitea-style requests.
  std::string web_scheme = "https";
};

// Replaces the addresses used by providers built from then on (All, ByName, ForEmbedded).
void SetEndpoints(Endpoints endpoints);
Endpoints CurrentEndpoints();

}  // namespace vendaro::appimage::providers
