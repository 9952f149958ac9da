/*
 * Resolves the two providers that need no release service. StaticFile takes its URL from embedded
 * "zsync|" information, or else from the configured URL, and gets the size from a HEAD request.
 * Zsync only derives a ".zsync" URL beside the configured one and makes no request. Each update
 * test is sizeTest over that provider's own Resolve.
 */
#include "internal/adapter/appimage/providers/staticfile.hpp"

#include "internal/adapter/appimage/providers/shared.hpp"

namespace vendaro::appimage::providers {

namespace {
constexpr std::string_view kZsyncPrefix = "zsync|";
constexpr std::string_view kZsyncSuffix = ".zsync";
}  // namespace

platform::Result<UpdateInfo> StaticFile::Resolve(const platform::Context& ctx,
                                                 const Config& cfg) const {
  UpdateInfo info;
  if (std::string_view(cfg.Embedded).starts_with(kZsyncPrefix)) {
    info.ZsyncURL = cfg.Embedded.substr(kZsyncPrefix.size());
    std::string_view download = info.ZsyncURL;
    if (download.ends_with(kZsyncSuffix)) download.remove_suffix(kZsyncSuffix.size());
    info.DownloadURL = std::string(download);
  } else {
    // Without embedded information, ZsyncURL stays empty.
    info.DownloadURL = cfg.URL;
  }
  if (info.DownloadURL.empty()) return platform::Fail("static: missing url");
  // A failed request only means the size is unknown.
  info.Size = headContentLength(ctx, info.DownloadURL).value_or(0);
  return info;
}

platform::Result<bool> StaticFile::IsUpdateAvailable(const platform::Context& ctx,
                                                     const Config& cfg,
                                                     const Current& current) const {
  return sizeTest(Resolve(ctx, cfg), current);
}

platform::Result<UpdateInfo> Zsync::Resolve(const platform::Context&, const Config& cfg) const {
  if (cfg.URL.empty()) return platform::Fail("zsync: missing url");
  UpdateInfo info;
  info.DownloadURL = cfg.URL;
  // Size stays 0, so the size rule never reports an update for this provider.
  info.ZsyncURL = cfg.URL + std::string(kZsyncSuffix);
  return info;
}

platform::Result<bool> Zsync::IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                                const Current& current) const {
  return sizeTest(Resolve(ctx, cfg), current);
}

}  // namespace vendaro::appimage::providers
