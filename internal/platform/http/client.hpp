// A small HTTP(S) client over libcurl: one request at a time per call, bound to a Context,
// http and https only, TLS verified, bodies bounded in size. A request made over https never
// follows a redirect to http.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/rate_floor.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::platform::http {

// Header fields in the order received or given; names compare ignoring ASCII case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // The first value of name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Response;

// Receives the body in pieces instead of Response::body; head holds the status and headers.
// An error from the sink ends the request with that error.
using BodySink = std::function<Status(const Response& head, std::string_view chunk)>;

struct Request {
  std::string method = "GET";  // "GET", "POST", "HEAD" or any other token
  std::string url;
  Headers headers;
  std::string body;  // sent for any method but GET and HEAD when not empty, or for POST
  std::optional<BasicAuth> basic_auth;
  BodySink sink;  // optional
};

struct Response {
  long status = 0;
  // The status line after the protocol: the code and the server's reason phrase
  // ("503 Service Unavailable"), or only the code when the server sent no phrase.
  std::string status_text;
  Headers headers;
  std::string body;  // empty when the request had a sink
  // The Content-Length the server announced, or -1.
  int64_t ContentLength() const;
};

struct ClientOptions {
  // Whole exchange, 0 for none. The context's deadline applies as well.
  Duration timeout{0};
  // Connection set-up (TCP and TLS), 0 for libcurl's default.
  Duration connect_timeout{0};
  // Every connection goes to this Unix-domain socket, whatever host the URL names.
  std::string unix_socket_path{};
  // Largest body kept or passed to a sink; a longer one fails with ErrBodyTooLarge. 0: none.
  int64_t max_body_bytes = 64ll << 20;
  int max_redirects = 10;  // 0: redirects are not followed
  bool use_env_proxy = true;
  // Sent with every request that does not set its own.
  std::string user_agent{};
  // Time for the response headers to arrive once the connection is set up, 0 for none; a
  // redirect starts it anew, interim (1xx) answers do not. Past it the request fails with
  // ErrHeaderTimeout.
  Duration header_timeout{0};
  // Once the headers are in, a transfer that moves no byte for this long fails with
  // ErrStalled; 0 for none.
  Duration stall_timeout{0};
  // Once the headers are in, a transfer that moves fewer than min_rate.floor_bytes over a
  // window of min_rate.window fails with ErrTooSlow; none by default.
  RateFloor min_rate{};
  // A PEM file of the certificates to trust instead of the system's; empty for the system's.
  std::string ca_file{};
};

// Known causes, for Is().
const Error& ErrBodyTooLarge();      // "http: response body too large"
const Error& ErrTimeout();           // "http: client timeout exceeded"
const Error& ErrHeaderTimeout();     // "http: timeout awaiting response headers"
const Error& ErrStalled();           // "http: transfer stalled"
const Error& ErrTooSlow();           // "http: transfer too slow"
const Error& ErrInsecureRedirect();  // "http: redirect from https to http refused"

// Safe for concurrent use: every call sets up its own transfer.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Errors read like `Get "https://host/x": <cause>`; the context's error (ErrCanceled,
  // ErrDeadlineExceeded) stays reachable as the cause. Any status counts as a response.
  Result<Response> Do(const Context& ctx, const Request& req) const;

  Result<Response> Get(const Context& ctx, std::string url, Headers headers = {}) const;
  Result<Response> Head(const Context& ctx, std::string url, Headers headers = {}) const;
  Result<Response> Post(const Context& ctx, std::string url, std::string body,
                        Headers headers = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), so the text
// stays one path segment or query value.
std::string EscapePathSegment(std::string_view s);

// The URL with the password of its user information replaced by "xxxxx"
// ("https://user:xxxxx@host/p"), for texts that others may read; any other text unchanged.
std::string Redacted(std::string_view url);

}  // namespace vendaro::platform::http
