// The FTP provider: the greatest matching file name in a directory of an anonymous FTP
// server, found with one plain exchange (USER, PASS, CWD, PASV, NLST).
#pragma once

#include <string>
#include <string_view>

#include "internal/adapter/appimage/providers/provider.hpp"

namespace vendaro::appimage::providers {

class FTP : public UpdateProvider {
 public:
  std::string EmbeddedPrefix() const override { return ""; }
  // An update when the resolved file name differs from the name of the file the installed
  // one came from (its source URL; the installed path when that is unknown).
  platform::Result<bool> IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                           const Current& current) const override;
  platform::Result<bool> IsNewer(const platform::Context& ctx, const UpdateInfo& resolved,
                                 const Current& current) const override;
  std::string Name() const override { return "ftp"; }
  platform::Result<UpdateInfo> Resolve(const platform::Context& ctx,
                                       const Config& cfg) const override;
};

// The data address ("h1.h2.h3.h4:port") of a 227 reply's text.
platform::Result<std::string> parsePASV(std::string_view text);
// The control address of a URL host: port 21 unless the host names one.
std::string controlAddress(std::string_view host);

}  // namespace vendaro::appimage::providers
