// What the backend needs of the update providers: resolving a GitHub repository's newest
// release, choosing a provider for embedded update information, and the checks of a stored
// update source. The configuration travels as the providers' JSON text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::appimage {

// One resolved download.
struct Release {
  std::string DownloadURL;
  std::string ZsyncURL;
  std::string Version;
  std::string SHA256{};  // hex of the download, empty when unknown
};

// The installed file as an update check sees it.
struct CurrentFile {
  std::string Path;
  int64_t Size = 0;
  std::string Version;
  std::string SourceURL;  // where it was fetched from
};

class UpdateProviders {
 public:
  virtual ~UpdateProviders() = default;

  // The newest installable release of owner/name; a repository without one fails with an
  // error that wraps NoInstallableRelease().
  virtual platform::Result<Release> ResolveGitHub(const platform::Context& ctx,
                                                  const std::string& repo) = 0;
  virtual const platform::Error& NoInstallableRelease() const = 0;

  // The name of the provider that handles the embedded update information and the
  // configuration text that records it, or nothing.
  struct Embedded {
    std::string provider;
    std::string config;
  };
  virtual std::optional<Embedded> ForEmbedded(const std::string& update_info) = 0;

  // Checks a configuration text as SetUpdateSource receives it and gives its provider's
  // name: the decoding error, "config missing provider", or the registry's error.
  virtual platform::Result<std::string> ProviderOf(const std::string& config) = 0;
  // Whether provider (by name) knows it with that configuration text; fails when the name
  // or the text is unusable.
  virtual platform::Status Usable(const std::string& provider, const std::string& config) = 0;

  // Resolves the configuration once and compares the result with the installed file: the
  // release when it is an update, nothing when it is not.
  virtual platform::Result<std::optional<Release>> CheckUpdate(const platform::Context& ctx,
                                                               const std::string& provider,
                                                               const std::string& config,
                                                               const CurrentFile& current) = 0;
  virtual platform::Result<Release> Resolve(const platform::Context& ctx,
                                            const std::string& provider,
                                            const std::string& config) = 0;

  virtual void SetGitHubToken(const std::string& token) = 0;
};

}  // namespace vendaro::appimage

namespace vendaro::appimage {

// The update providers built into the program.
std::shared_ptr<UpdateProviders> defaultProviders();

}  // namespace vendaro::appimage
