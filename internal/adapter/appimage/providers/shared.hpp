// What the providers share: asset choice, version text, the update tests, the two plain
// HTTP requests and the current GitHub token. Not for use outside this directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::appimage::providers {

inline constexpr char kUserAgent[] = "velmora-vendaro/0.1";
inline constexpr platform::Duration kRequestTimeout = std::chrono::seconds(30);
// A page of releases is a few dozen releases of up to a thousand assets each (GitHub's own
// limit), with some 16 bytes of text or more to each value; every answer of the release APIs
// is read within these bounds.
inline constexpr platform::JsonBounds kReleaseBounds = platform::BoundsOfText(4 << 20, 1000);

// The token when one is set, else GITHUB_TOKEN of the environment at this moment.
std::string currentGitHubToken();

// Pattern not empty: the whole lower-cased name matches the lower-cased shell pattern
// ("*", "?", "[...]", "\" quoting; a malformed pattern matches nothing). Pattern empty:
// the name ends with ".appimage" or ".appimage.zsync", ignoring case. A name longer than
// kMaxAssetName bytes is no file name and matches nothing.
bool matchAssetPattern(std::string_view pattern, std::string_view name);
inline constexpr size_t kMaxAssetName = 255;
// A pattern compiled once for many names, by the rule of matchAssetPattern. A name of n
// characters costs at most some 2n² steps, however long the pattern.
class assetPattern {
 public:
  explicit assetPattern(std::string_view pattern);
  ~assetPattern();
  assetPattern(assetPattern&&) noexcept;
  bool Matches(std::string_view name) const;

 private:
  struct compiled;
  bool any_appimage_ = false;                 // the empty pattern
  std::unique_ptr<const compiled> compiled_;  // null: malformed
};
// Whether candidate a replaces the current choice b: x86-64 first, then anything not ARM.
bool preferAsset(std::string_view a, std::string_view b);
// The index of the chosen name: the first that matches, replaced by a later match only
// when preferAsset says so. Nothing when no name matches.
std::optional<size_t> pickBestAsset(const std::vector<std::string>& names,
                                    std::string_view pattern);

// The tag without one leading "v"; the release name when that leaves nothing.
std::string versionText(std::string_view tag, std::string_view name);
// Both sizes known (above 0) and different.
bool sizeRule(int64_t resolved, int64_t current);
// The size rule over a resolution: its failure is passed on.
platform::Result<bool> sizeTest(const platform::Result<UpdateInfo>& info, const Current& current);
// Every "/" removed from both ends.
std::string_view trimSlashes(std::string_view s);
// Whether repo is a repository path that stays what it names inside a REST path: at least
// min_segments names joined by "/" (exactly that many unless nested), each of letters,
// digits, ".", "-" and "_" and none "." or "..".
bool plainRepoPath(std::string_view repo, size_t min_segments, bool nested);
// "latest" and the empty text both mean the newest release.
inline bool isNewestTag(std::string_view tag) { return tag.empty() || tag == "latest"; }

// GET with the program's User-Agent, a 30 s time-out and a body of at most
// kReleaseBounds.max_bytes; status 200 gives the body, any other "http %d for %s".
platform::Result<std::string> httpGetUA(const platform::Context& ctx, const std::string& url);
// The Content-Length a HEAD request reports (-1 when none); errors pass unchanged, and any
// status but 200 fails as in httpGetUA.
platform::Result<int64_t> headContentLength(const platform::Context& ctx, const std::string& url);

}  // namespace vendaro::appimage::providers
