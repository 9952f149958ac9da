/*
 * Parses a URL into the parts the FTP provider needs and rebuilds a URL with a different path.
 * parseURL works from left to right. It rejects control characters, then removes the fragment, the
 * scheme, the query and the "//authority", in that order, and percent-decodes what is left as the
 * path. Because the fragment and query are cut first, a "?" or ":" inside them is never taken as a
 * scheme or authority. withPath puts the scheme and the authority (as written) back together with
 * a cleaned, re-encoded path and the query and fragment that were parsed.
 */
#include "internal/adapter/appimage/providers/ftp_url.hpp"

#include <cctype>
#include <vector>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

namespace {

using platform::Fail;

// Returns the digit's value from 0 to 15, or -1 for any other character, so callers detect a bad
// digit with a sign check.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

platform::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The bounds checks make a "%" near the end fail without reading past the view. In "a%4", i is
    // 1 and i+2 is 3, which is not below the size 3, so lo is -1 and "%4" is reported.
    const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Fail(platform::Errorf("invalid URL escape {}", platform::GoQuote(s.substr(i, 3))));
    }
    // For example, "%41" gives 4*16+1 = 65, which is 'A'. Then i skips the two hex digits.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Each segment percent-encoded on its own; the slashes stay.
std::string EscapePath(std::string_view path) {
  std::vector<std::string> segments;
  for (const auto& segment : platform::Split(path, "/")) {
    segments.push_back(platform::http::EscapePathSegment(segment));
  }
  return platform::Join(segments, "/");
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

platform::Result<ftpURL> parseURL(std::string_view text) {
  auto fail = [&](const std::string& cause) {
    return Fail(
        platform::Errorf("parse {}: {}", platform::GoQuote(platform::http::Redacted(text)), cause));
  };
  // The check covers the whole text before anything is split. Reading each char as unsigned keeps
  // bytes from 0x80 upward out of the check.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  ftpURL u;
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    if (colon == 0) return fail("missing protocol scheme");
    // If the text before the first colon is not a valid scheme, nothing is removed and the colon
    // stays in the path or authority. Only a colon at position 0 is an error.
    if (ValidScheme(rest.substr(0, colon))) {
      u.scheme = platform::ToLower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The authority runs up to the first "/" after "//". If there is no "/", the path is empty.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    u.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = u.authority;
    // rfind finds the last "@", so any "@" inside the user information does not end up in host.
    // host keeps its port.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    const auto close = host.rfind(']');
    const auto colon = host.rfind(':');
    // A colon is treated as the port separator only after the last "]". So "[::1]" has no port,
    // and "[::1]:21" has the port "21". An empty port after the colon passes, because there are no
    // characters to check.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      const std::string_view port = host.substr(colon + 1);
      for (char c : port) {
        if (c < '0' || c > '9') {
          return fail(
              fmt::format("invalid port {} after host", platform::GoQuote(host.substr(colon))));
        }
      }
    }
    auto decoded_host = Unescape(host);
    if (!decoded_host) return fail(decoded_host.error().What());
    u.host = std::move(*decoded_host);
  }
  auto path = Unescape(rest);
  if (!path) return fail(path.error().What());
  u.path = std::move(*path);
  return u;
}

std::string withPath(const ftpURL& u, std::string_view path) {
  std::string out = u.scheme.empty() ? "" : u.scheme + ":";
  out += "//" + u.authority;
  // Cleaning runs on the decoded path before each segment is escaped. For example, "/pub/./app//x"
  // becomes "/pub/app/x".
  std::string escaped = EscapePath(platform::fs::Clean(path));
  // A relative cleaned path gets a leading "/" so that it joins the authority correctly.
  if (!escaped.empty() && escaped[0] != '/') escaped = "/" + escaped;
  out += escaped;
  // A query that was written as a bare "?" with nothing after it is dropped.
  if (u.has_query && !u.raw_query.empty()) out += "?" + u.raw_query;
  if (u.has_fragment) out += "#" + u.fragment;
  return out;
}

}  // namespace vendaro::appimage::providers
