// Version text, path elements, the size rule and the two plain HTTP requests.
#include "internal/adapter/appimage/providers/shared.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

namespace {

// Any status but 200 fails: the answer describes an error page, not the file asked for.
platform::Status wantOK(const platform::http::Response& resp, const std::string& url) {
  // Only exactly 200 passes, so a 201 or a 304 fails just like a 404.
  if (resp.status != 200)
    return platform::Fail(
        platform::Errorf("http {} for {}", resp.status, platform::http::Redacted(url)));
  return platform::Ok();
}

platform::http::Client& client() {
  // One client is built on first use and shared by every request of the process, since a
  // function-local static is initialised only once. Its body limit is the release bound, so plain
  // file requests are held to kReleaseBounds.max_bytes as well.
  static platform::http::Client c(platform::http::ClientOptions{
      .timeout = kRequestTimeout,
      .max_body_bytes = static_cast<int64_t>(kReleaseBounds.max_bytes),
      .user_agent = kUserAgent});
  return c;
}

}  // namespace

std::string versionText(std::string_view tag, std::string_view name) {
  // Only one leading v is removed: "vv1" gives "v1". A "v" alone leaves an empty tag, so the
  // release name is used instead.
  if (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag.empty() ? name : tag);
}

platform::Result<bool> UpdateProvider::IsNewer(const platform::Context&, const UpdateInfo& resolved,
                                               const Current& current) const {
  // This default test compares only sizes, so a provider that leaves Size at 0 never reports an
  // update through it.
  return sizeRule(resolved.Size, current.Size);
}

bool sizeRule(int64_t resolved, int64_t current) {
  // Example: 5000 against 4000 is an update, and so is a smaller resolved size, since only
  // inequality is tested. 5000 against 5000 is not an update, and neither is any case where either
  // size is 0 or -1.
  return resolved > 0 && current > 0 && resolved != current;
}

platform::Result<bool> sizeTest(const platform::Result<UpdateInfo>& info, const Current& current) {
  // A failed resolution is passed on as an error, not read as "no update".
  if (!info) return platform::Fail(info.error());
  return sizeRule(info->Size, current.Size);
}

std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

platform::Result<std::string> httpGetUA(const platform::Context& ctx, const std::string& url) {
  auto resp = client().Get(ctx, url);
  // Transport failures get the "http get" prefix, while status failures from wantOK come without a
  // prefix.
  if (!resp) return platform::Fail(platform::Wrap("http get", resp.error()));
  if (auto st = wantOK(*resp, url); !st) return platform::Fail(st.error());
  return std::move(resp->body);
}

platform::Result<int64_t> headContentLength(const platform::Context& ctx, const std::string& url) {
  auto resp = client().Head(ctx, url);
  if (!resp) return platform::Fail(resp.error());
  // A 404 page's length is no size of the file: taken as one, it would announce an update.
  if (auto st = wantOK(*resp, url); !st) return platform::Fail(st.error());
  return resp->ContentLength();
}

bool plainRepoPath(std::string_view repo, size_t min_segments, bool nested) {
  // Example: "a/b" with min_segments 2 passes, and "a/b/c" passes only when nested. "a//b" and
  // "a/b/" fail on their empty part.
  const auto parts = platform::Split(repo, "/");
  if (parts.size() < min_segments || (!nested && parts.size() != min_segments)) return false;
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == "..") return false;
    for (char c : p) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace vendaro::appimage::providers
