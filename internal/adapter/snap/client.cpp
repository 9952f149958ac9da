/*
 * Talks to snapd over its unix socket. It builds the request URL and form-encoded query, sends the
 * request through the platform HTTP client, and decodes snapd's JSON envelope. Transport failures
 * become the shared backend-unavailable error. snapd error payloads become shared permission or
 * not-found errors, or an error carrying the apiError itself. doRequest is the one path every call
 * takes; post returns the change id that the caller then follows.
 */
#include "internal/adapter/snap/client.hpp"

#include <utility>

#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::snap {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Json;
using platform::Result;

namespace {

// Go's url.QueryEscape: unreserved characters kept, a blank as "+", the rest as %XX.
std::string queryEscape(std::string_view s) {
  // Each run of text between blanks is escaped on its own and the runs are joined with "+", so "a
  // b" gives "a+b" and "a " gives "a+". The loop runs to i == size so the last run is flushed.
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ') {
      out += platform::http::EscapePathSegment(s.substr(start, i - start));
      if (i < s.size()) out += '+';
      start = i + 1;
    }
  }
  return out;
}

// The shared error with snapd's message after it.
Error sharedWithMessage(const Error& shared, const std::string& message) {
  // The text reads "shared text: message", and shared stays the cause, so checks made with
  // platform::Is still match the shared error.
  return platform::WrapText(shared.What() + ": " + message, shared);
}

}  // namespace

// Pairs go out in the query's own iteration order, joined with "&": {{"category", "games"}} gives
// "category=games". An empty query gives "".
std::string formEncode(const query& q) {
  std::string out;
  for (const auto& [key, value] : q) {
    if (!out.empty()) out += '&';
    out += queryEscape(key);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

// The host part only fills out the URL; the connection itself goes to the unix socket set in the
// constructor.
std::string requestURL(const std::string& path, const query& q) {
  std::string url = "http://localhost" + path;
  if (!q.empty()) url += "?" + formEncode(q);
  return url;
}

std::string snapdText(std::string_view s) { return platform::Cut(s, kSnapdTextLimit); }

// Kind and message are cut before comparing, so a kind longer than the limit matches none of the
// known ones. Unknown kinds keep the apiError as payload, which is how Install finds
// "snap-needs-classic" through platform::As.
Error mapError(const apiError& e) {
  const apiError cut{.message = snapdText(e.message), .kind = snapdText(e.kind)};
  if (cut.kind == "auth-cancelled" || cut.kind == "login-required") {
    return sharedWithMessage(api::ErrPermissionDenied(), cut.message);
  }
  if (cut.kind == "snap-not-found") {
    return sharedWithMessage(api::ErrPackageNotFound(), cut.message);
  }
  return Error::WithPayload(cut.message, cut);
}

// The body cap matches the bound ParseJson later enforces, and with no redirects and no proxy from
// the environment, requests go only to the socket.
client::client(clientOptions options)
    : options_(std::move(options)),
      http_(platform::http::ClientOptions{
          .timeout = options_.request_limit,
          .unix_socket_path = options_.socket_path,
          .max_body_bytes = kAnswerBounds.max_bytes,
          .max_redirects = 0,
          .use_env_proxy = false,
      }) {}

std::shared_ptr<client> newClient(clientOptions options) {
  return std::make_shared<client>(std::move(options));
}

std::shared_ptr<platform::Logger> client::logger() const {
  return options_.logger ? options_.logger : platform::Logger::Default();
}

// Logs with method "GET" whatever the caller's path was for.
platform::Status client::resultFailed(const std::string& path, const Error& err) const {
  logger()->Warn("snapd answer not decoded", {{"method", "GET"}, {"path", path}, {"error", err}});
  return Fail(err);
}

Result<envelope> client::doRequest(const Context& ctx, const std::string& method,
                                   const std::string& path, const query& q,
                                   const std::optional<Json>& body) const {
  platform::http::Request req;
  req.method = method;
  req.url = requestURL(path, q);
  if (body) {
    req.body = platform::DumpJson(*body);
    req.headers.Add("Content-Type", "application/json");
  }
  auto resp = http_.Do(ctx, req);
  if (!resp) {
    // A cancelled or expired context is reported as itself, not as snapd being unavailable.
    if (auto err = ctx.Err()) return Fail(*err);
    logger()->Warn("snapd request failed",
                   {{"method", method}, {"path", path}, {"error", resp.error()}});
    return Fail(sharedWithMessage(api::ErrBackendUnavailable(), resp.error().What()));
  }

  // snapd's answer is in the envelope; the HTTP status is not looked at.
  auto decode_failure = [&](const Error& cause) {
    logger()->Warn("snapd answer not decoded",
                   {{"method", method}, {"path", path}, {"error", cause}});
    return Fail(platform::WrapText(
        fmt::format("snapd {} {}: decode: {}", method, path, cause.What()), cause));
  };
  auto parsed = platform::ParseJson(resp->body, kAnswerBounds);
  if (!parsed) return decode_failure(parsed.error());
  if (!parsed->is_object()) return decode_failure(platform::JsonTypeError(*parsed, "", "object"));
  envelope env;
  if (auto st = FromJson(*parsed, env); !st) return decode_failure(st.error());

  // A payload without a message falls back to a text with the envelope's status code; the HTTP
  // status itself is never used.
  if (env.type == "error") {
    apiError payload;
    if (env.result && env.result->is_object() && FromJson(*env.result, payload) &&
        !payload.message.empty()) {
      return Fail(mapError(payload));
    }
    return Fail(fmt::format("snapd {} {}: status {}", method, path, env.status_code));
  }
  return env;
}

// The change id is empty when snapd answered without a change; run treats that as already
// finished.
Result<std::string> client::post(const Context& ctx, const std::string& path,
                                 const Json& body) const {
  auto env = doRequest(ctx, "POST", path, {}, body);
  if (!env) return Fail(env.error());
  return std::move(env->change);
}

}  // namespace vendaro::snap
