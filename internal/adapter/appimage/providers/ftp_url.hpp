// The parts of an FTP URL the provider needs, and the URL of a file in its directory.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vendaro::appimage::providers {

struct ftpURL {
  std::string scheme;     // lower case
  std::string authority;  // as written: [userinfo@]host[:port]
  std::string host;       // host[:port], without the user information
  std::string path;       // percent-decoded
  std::string raw_query;  // after "?", as written
  std::string fragment;   // after "#", as written
  bool has_query = false;
  bool has_fragment = false;
};

// Errors read `parse "<url>": <cause>`.
platform::Result<ftpURL> parseURL(std::string_view text);
// The URL with its path replaced: `path` is cleaned ("//", "." and ".." resolved) and
// percent-encoded.
std::string withPath(const ftpURL& u, std::string_view path);

}  // namespace vendaro::appimage::providers
