// Downloads of an artifact and its signature from the catalog service.
#include <string_view>
#include <utility>

#include "internal/adapter/vendaromap/vendaromap.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::vendaromap {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::http::Headers;

namespace {

// The status line as the server sent it ("503 Service Unavailable"), or the bare code.
std::string statusText(long code, const std::string& text) {
  return text.empty() ? std::to_string(code) : text;
}

// Ends a transfer once the body limit is reached; not a failure.
const Error& errEnough() {
  static const Error err("body limit reached");
  return err;
}

// One GET whose body is kept up to limit bytes; over_limit tells that more came (or, when
// the body must fit, was announced).
struct answer {
  long status = 0;
  std::string status_text;
  Headers headers;
  std::string body;
  bool over_limit = false;
  std::optional<Error> send_error;  // no answer came
  std::optional<Error> read_error;  // the answer came, its body broke off
};

answer get(const platform::http::Client& client, const platform::Context& ctx,
           const std::string& url, Headers headers, size_t limit, bool must_fit) {
  answer a;
  bool head_seen = false;
  platform::http::Request req;
  req.url = url;
  req.headers = std::move(headers);
  req.sink = [&](const platform::http::Response& head, std::string_view chunk) {
    head_seen = true;
    a.status = head.status;
    a.status_text = head.status_text;
    // A body that must fit and is announced as too long is not read at all. A length beside
    // a transfer coding tells nothing.
    if (const int64_t announced = head.ContentLength(); must_fit && announced > 0 &&
                                                        static_cast<uint64_t>(announced) > limit &&
                                                        !head.headers.Has("Transfer-Encoding")) {
      a.over_limit = true;
      return platform::Status(Fail(errEnough()));
    }
    const size_t room = limit - a.body.size();
    a.body.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      a.over_limit = true;
      return platform::Status(Fail(errEnough()));
    }
    return platform::Status();
  };
  auto resp = client.Do(ctx, req);
  if (resp) {
    a.status = resp->status;
    a.status_text = resp->status_text;
    a.headers = std::move(resp->headers);
  } else if (!platform::Is(resp.error(), errEnough())) {
    (head_seen ? a.read_error : a.send_error) = resp.error();
  }
  return a;
}

bool headerValueOK(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string Map::artifactURL(std::string_view name) const {
  const auto slash = url_.rfind('/');
  if (slash == std::string::npos) return std::string(name);
  return url_.substr(0, slash + 1) + std::string(name);
}

std::string Map::etagPath(std::string_view name) const {
  std::string base(name);
  if (base.ends_with(".json.gz")) base.resize(base.size() - std::string_view(".json.gz").size());
  return platform::fs::Join(dir_, base + ".etag");
}

Result<Map::download> Map::fetch(const platform::Context& ctx, std::string_view name,
                                 bool conditional) const {
  const std::string url = artifactURL(name);
  Headers headers;
  headers.Add("User-Agent", kUserAgent);
  if (conditional) {
    constexpr std::size_t kETagLimit = 4096;
    if (auto etag = platform::fs::ReadFile(etagPath(name), kETagLimit)) {
      const std::string_view value = platform::TrimSpace(*etag);
      // A value that cannot be sent would fail every later fetch; ask unconditionally.
      if (!value.empty() && headerValueOK(value)) headers.Add("If-None-Match", std::string(value));
    }
  }
  const auto limit = static_cast<size_t>(opts_.max_artifact_bytes);
  answer a = get(client_, ctx, url, std::move(headers), limit, true);
  if (a.send_error)
    return Fail(
        platform::WrapText(fmt::format("{} fetch: {}", name, *a.send_error), *a.send_error));
  switch (a.status) {
    case 200:
      break;
    case 304:
      return Fail(ErrNotModified());
    case 404:
      return Fail(platform::Wrap(name, ErrNotPublished()));
    default:
      return Fail(platform::Errorf("{} fetch: {}", name, statusText(a.status, a.status_text)));
  }
  if (a.read_error)
    return Fail(platform::WrapText(fmt::format("{} read: {}", name, *a.read_error), *a.read_error));
  if (a.over_limit) return Fail(platform::Errorf("{} exceeds {} bytes", name, limit));
  auto sig = fetchSignature(ctx, url);
  if (!sig) return Fail(sig.error());
  return download{std::move(a.body), std::move(*sig), a.headers.Get("ETag")};
}

Result<std::string> Map::fetchSignature(const platform::Context& ctx,
                                        const std::string& artifact_url) const {
  Headers headers;
  headers.Add("User-Agent", kUserAgent);
  // Only the first bytes count; the rest of a longer body is ignored.
  answer a =
      get(client_, ctx, artifact_url + ".sig", std::move(headers), kMaxSignatureBytes, false);
  if (a.send_error) return Fail(platform::Wrap("signature fetch", *a.send_error));
  if (a.status != 200)
    return Fail(platform::Errorf("signature fetch: {}", statusText(a.status, a.status_text)));
  if (a.read_error) return Fail(platform::Wrap("signature read", *a.read_error));
  return std::move(a.body);
}

}  // namespace vendaro::vendaromap
