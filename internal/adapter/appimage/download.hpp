// One download of an AppImage: over http(s) through its own connection, or from the FTP URL
// that the FTP provider resolved, with the same limits and the same pieces handed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/rate_floor.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::appimage {

// The most one AppImage download may hold. The largest AppImages published are a few GiB; a
// server that sends without end would otherwise fill the disk under the AppImages directory.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{8} << 30;

struct transferLimits {
  platform::Duration connect = std::chrono::seconds(10);
  // Until the response headers (or an FTP reply) are in.
  platform::Duration headers = std::chrono::seconds(30);
  // No byte moved for this long fails the transfer ("stalled").
  platform::Duration stall = std::chrono::seconds(120);
  // Less than this over a window fails the transfer ("transfer too slow").
  platform::RateFloor minRate{.floor_bytes = 1024, .window = std::chrono::seconds(60)};
  // A body announced or grown beyond this fails the transfer ("body larger than N bytes").
  uint64_t maxBytes = kMaxDownloadBytes;
};

struct downloadSink {
  // Called once before the first piece (and for an empty body) with the announced length,
  // or -1.
  std::function<platform::Status(int64_t length)> begin;
  std::function<platform::Status(std::string_view piece)> write;
};

// GETs url into sink. want_sha256, when not empty, is the hex SHA-256 the whole body must
// have; it is computed as the body streams and a mismatch fails "sha256 mismatch". Errors
// name the URL with its password hidden: "get %s: %w", "get %s: status %d", "get %s: body
// larger than %d bytes" (announced or received beyond limits.maxBytes, refused before the sink
// sees more). An error of the sink is returned unchanged.
platform::Status download(const platform::Context& ctx, const std::string& url,
                          const transferLimits& limits, const std::string& want_sha256,
                          const downloadSink& sink);

}  // namespace vendaro::appimage
