// The FTP provider: the greatest matching file name in a directory of an anonymous FTP
// server, found with one plain exchange (USER, PASS, CWD, PASV, NLST).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/platform/rate_floor.hpp"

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

struct ftpTimeouts {
  platform::Duration dial = std::chrono::seconds(30);
  // A whole reply on the control connection, or a whole line of a listing.
  platform::Duration reply = std::chrono::seconds(30);
  // A download's data connection that moves no byte this long fails ("stalled").
  platform::Duration stall = std::chrono::seconds(120);
  // A download or listing that moves less than this over a window fails ("transfer too
  // slow").
  platform::RateFloor minRate{.floor_bytes = 1024, .window = std::chrono::seconds(60)};
};
// The time-outs of the provider's exchanges (tests set small ones).
void SetFTPTimeouts(const ftpTimeouts& t);

// RETR of the file that url names (binary), anonymously, in passive mode: begin gets the
// length from SIZE (-1 when the server does not tell), write each piece of the file. The
// transfer counts only when the server confirms it.
platform::Status FTPDownload(const platform::Context& ctx, const std::string& url,
                             const ftpTimeouts& t,
                             const std::function<platform::Status(int64_t)>& begin,
                             const std::function<platform::Status(std::string_view)>& write);

// The data address ("h1.h2.h3.h4:port") of a 227 reply's text.
platform::Result<std::string> parsePASV(std::string_view text);
// The control address of a URL host: port 21 unless the host names one.
std::string controlAddress(std::string_view host);

}  // namespace vendaro::appimage::providers
