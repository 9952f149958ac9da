/*
 * An HTTP client on libcurl. Do checks the method, URL and headers, then sets up an easy handle
 * whose header, body and progress callbacks share one Transfer. Perform runs it on a multi handle,
 * so a cancelled context wakes the wait. A callback stops the transfer by setting Transfer::fail,
 * and Do then maps the outcome to one error in a fixed order: the callback's error, the context's,
 * a refused https-to-http redirect, a time-out, then curl's own text. Every error names the
 * operation and the redacted URL.
 */
#include "internal/platform/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "internal/platform/strings.hpp"

namespace vendaro::platform::http {

namespace {

// ASCII-only case folding, so header names match regardless of case; all other bytes must be
// equal.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A method or header name may hold only letters, digits and the listed symbols.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// CR or LF would split the header line curl sends, and NUL would cut the C string handed to curl.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "GET" -> "Get", as error texts name the method.
std::string OpName(std::string_view method) {
  std::string op = ToLower(method);
  // Only the first letter is raised: "POST" gives "Post", and "get" gives "Get".
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = char(op[0] - 'a' + 'A');
  return op;
}

void GlobalInit() {
  static std::once_flag once;
  // call_once runs the global setup a single time, however many Clients are built and on whatever
  // threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

// State shared with the libcurl callbacks of one transfer.
struct Transfer {
  const Context* ctx = nullptr;
  const Request* req = nullptr;
  CURL* curl = nullptr;
  // A max_body of 0 or less sets no limit on the received body.
  int64_t max_body = 0;
  int64_t received = 0;
  Response resp;
  std::optional<Error> fail;  // set by a callback that stopped the transfer
  bool follows = false;       // redirects are followed
  Duration header_timeout{0};
  Duration stall_timeout{0};
  // Awaiting headers since header_since (unset while the connection is set up).
  bool headers_done = false;
  std::optional<Clock::time_point> header_since;
  // moved is the last byte total seen, and moved_at is when that total last changed or when the
  // headers ended; together they time a stall.
  curl_off_t moved = 0;
  Clock::time_point moved_at{};
  std::optional<RateFloorCheck> rate;
};

// The end of one response's headers: a redirect that is followed or an interim answer waits
// for the next one. Only a redirect, a new request, starts the header clock anew: interim
// answers ("100 Continue", "102 Processing") cost no time of their own, or a server could
// hold the request forever by sending one now and then.
void HeadersEnded(Transfer* t) {
  const long s = t->resp.status;
  // 304 is left out, and a 3xx without Location is not followed, so both count as the final
  // answer.
  const bool redirect =
      t->follows && s >= 300 && s < 400 && s != 304 && t->resp.headers.Has("Location");
  if (redirect) {
    t->header_since = Clock::now();
    return;
  }
  // 1xx answers leave every clock as it is. A status of 200 or more ends the header wait and
  // starts the stall clock.
  if (s < 200) return;
  t->headers_done = true;
  t->moved_at = Clock::now();
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // curl passes every header line, including the status line and the blank line that ends each
  // response's headers.
  if (line.empty()) {
    HeadersEnded(t);
    return size * n;
  }
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx answer).
    t->resp.headers.Clear();
    const auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives status 404 and status_text "404 Not Found"; a line without a
    // space gives 0.
    t->resp.status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->resp.status_text =
        sp == std::string_view::npos ? std::string() : std::string(TrimSpace(line.substr(sp + 1)));
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.Add(std::string(line.substr(0, colon)),
                        std::string(TrimSpace(line.substr(colon + 1))));
  }
  // Any count other than size * n makes curl abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->received += static_cast<int64_t>(len);
  // Counted before the sink sees anything: with max_body 10, a chunk that takes the total from 8
  // to 12 fails whole.
  if (t->max_body > 0 && t->received > t->max_body) {
    t->fail = ErrBodyTooLarge();
    return CURL_WRITEFUNC_ERROR;
  }
  // With a sink, each chunk goes to it together with the response so far, and resp.body stays
  // empty.
  if (t->req->sink) {
    if (auto st = t->req->sink(t->resp, std::string_view(data, len)); !st) {
      t->fail = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->resp.body.append(data, len);
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer, and Do then reports the context's error.
  if (t->ctx->Done()) return 1;
  const auto now = Clock::now();
  if (!t->headers_done) {
    if (t->header_timeout.count() <= 0) return 0;
    if (!t->header_since) {
      // The clock starts once the connection is set up and the request goes out.
      curl_off_t pre = 0;
      curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pre);
      // The pretransfer time stays 0 until the request is about to go out, so connecting time is
      // not charged to the header wait. The clock starts at the first progress call after that.
      if (pre > 0) t->header_since = now;
    } else if (now - *t->header_since > t->header_timeout) {
      t->fail = ErrHeaderTimeout();
      return 1;
    }
    return 0;
  }
  // Once the headers are in, the rate floor and the stall time-out watch the combined upload and
  // download total.
  if (t->rate && t->rate->Below(dlnow + ulnow, now)) {
    t->fail = ErrTooSlow();
    return 1;
  }
  if (t->stall_timeout.count() <= 0) return 0;
  // Any change in the total restarts the stall clock: with stall_timeout at 10 s, the transfer
  // fails only after more than 10 s with no byte moved.
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->moved_at = now;
  } else if (now - t->moved_at > t->stall_timeout) {
    t->fail = ErrStalled();
    return 1;
  }
  return 0;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer on a multi handle so that the end of the context wakes the wait at once;
// the progress callback then stops the transfer. tick bounds each wait, so that the progress
// callback sees the transfer's limits in time.
CURLcode Perform(const Context& ctx, CURL* c, int tick_ms) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    // Scoped so the callback is unregistered before the handle is removed. If the context is
    // already stopped, the callback runs at once.
    std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      if (curl_multi_poll(m, nullptr, 0, tick_ms, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    int left = 0;
    // The transfer's own result code comes from its DONE message; a failure of the multi calls
    // keeps CURLE_FAILED_INIT.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, c);
  return result;
}

}  // namespace

const Error& ErrBodyTooLarge() {
  static const Error err("http: response body too large");
  return err;
}

const Error& ErrTimeout() {
  static const Error err("http: client timeout exceeded");
  return err;
}

const Error& ErrHeaderTimeout() {
  static const Error err("http: timeout awaiting response headers");
  return err;
}

const Error& ErrStalled() {
  static const Error err("http: transfer stalled");
  return err;
}

const Error& ErrTooSlow() {
  static const Error err("http: transfer too slow");
  return err;
}

const Error& ErrInsecureRedirect() {
  static const Error err("http: redirect from https to http refused");
  return err;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Returns the first field whose name matches case-insensitively. A missing field and an empty
// value both give "", which Has tells apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return AsciiEqualFold(f.first, name); });
}

int64_t Response::ContentLength() const {
  const std::string v = headers.Get("Content-Length");
  // Only plain digits count: "12" gives 12, while "+12", " 12" or an absent header give -1.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  // A digit string too large for long long makes stoll throw out_of_range, which also gives -1.
  try {
    return std::stoll(v);
  } catch (...) {
    return -1;
  }
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Unreserved characters stay. Every other byte, UTF-8 bytes included, becomes %XX in
    // upper-case hex: "a b/c" gives "a%20b%2Fc".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Redacted(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const auto colon = url.substr(0, at).find(':', authority);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  const std::string op = OpName(req.method);
  // Every failure carries the operation and the redacted URL, so a password in the URL never
  // reaches the message.
  auto fail = [&](const Error& cause) {
    return Fail(
        WrapText(fmt::format("{} {}: {}", op, QuoteCut(Redacted(req.url)), cause.What()), cause));
  };

  // Validation happens before any handle is made, so a malformed request costs no network work.
  if (!IsToken(req.method)) return fail(Errorf("net/http: invalid method {}", GoQuote(req.method)));
  const auto scheme_end = req.url.find("://");
  const std::string scheme =
      scheme_end == std::string::npos ? std::string() : ToLower(req.url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    return fail(Errorf("unsupported protocol scheme {}", GoQuote(scheme)));
  }
  if (!IsFieldValue(req.url)) return fail(Error("net/url: invalid control character in URL"));

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    // curl_slist_append returns the list's head, which is the same pointer once the list is
    // non-empty. Calling reset with the pointer already held would free the list being extended,
    // so the old pointer is released first. On failure the call returns null and that header is
    // left out.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next != nullptr) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& [name, value] : req.headers.All()) {
    if (!IsToken(name))
      return fail(Errorf("net/http: invalid header field name {}", GoQuote(name)));
    if (!IsFieldValue(value)) {
      return fail(Errorf("net/http: invalid header field value for {}", GoQuote(name)));
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!options_.user_agent.empty() && !req.headers.Has("User-Agent")) {
    if (!IsFieldValue(options_.user_agent)) return fail(Error("net/http: invalid User-Agent"));
    add_header("User-Agent: " + options_.user_agent);
  }
  // An empty "Expect:" stops curl from adding its own Expect header, so a body is sent without
  // waiting for a 100 Continue.
  if (!req.headers.Has("Expect")) add_header("Expect:");

  if (auto err = ctx.Err()) return fail(*err);

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(Error("curl_easy_init failed"));
  CURL* c = curl.get();

  // The callbacks hold t's address, so t must live on this frame until Perform returns.
  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  t.curl = c;
  t.max_body = options_.max_body_bytes;
  t.follows = options_.max_redirects > 0;
  t.header_timeout = options_.header_timeout;
  t.stall_timeout = options_.stall_timeout;
  if (options_.min_rate.Enabled()) t.rate.emplace(options_.min_rate);
  // curl writes its detailed failure text here, and that text is preferred over curl_easy_strerror
  // in the final error.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once over https, a redirect may not fall back to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  // curl must not use signals for its time-outs when the process has other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (options_.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.unix_socket_path.empty()) {
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket_path.c_str());
  }
  // An empty proxy turns off the environment's proxy settings, and a Unix socket never goes
  // through a proxy.
  if (!options_.use_env_proxy || !options_.unix_socket_path.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  if (options_.connect_timeout.count() > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout);
    // At least 1 ms: a shorter value would round to 0, which curl takes as its default connect
    // time-out.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, ms.count())));
  }
  if (req.basic_auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.basic_auth->user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.basic_auth->password.c_str());
  }

  // POST always sends a body, even an empty one. Other methods, except GET and HEAD, send one only
  // when it is not empty, so an empty DELETE goes out without one.
  const bool has_body =
      req.method == "POST" || (!req.body.empty() && req.method != "GET" && req.method != "HEAD");
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (has_body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  // The shorter of the client's time-out and the context's deadline bounds the transfer.
  std::optional<Duration> limit;
  bool limit_is_client = false;
  if (options_.timeout.count() > 0) {
    limit = options_.timeout;
    limit_is_client = true;
  }
  // With a client time-out of 30 s and 5 s left on the context, the 5 s bound wins, and a time-out
  // reports the deadline rather than the client.
  if (auto left = ctx.Remaining(); left && (!limit || *left < *limit)) {
    limit = *left;
    limit_is_client = false;
  }
  if (limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms)));
  }

  int tick_ms = 1000;
  for (const Duration d :
       {options_.header_timeout, options_.stall_timeout, options_.min_rate.window}) {
    // Each enabled timer gives a quarter of its length, at least 5 ms and never above the current
    // tick. With header 2 s and stall 30 s the tick is 500 ms; with none enabled it stays at 1000
    // ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 4;
    if (d.count() > 0) tick_ms = static_cast<int>(std::clamp<int64_t>(ms, 5, tick_ms));
  }
  const CURLcode rc = Perform(ctx, c, tick_ms);
  if (rc != CURLE_OK) {
    // A callback's own error comes first, since the abort it caused shows up only as a generic
    // curl code; the context's error comes next.
    if (t.fail) return fail(*t.fail);
    if (auto err = ctx.Err()) return fail(*err);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && scheme == "https") {
      // OnHeader keeps the headers of the last response, here the refused redirect, so its
      // Location tells an http downgrade apart from other protocol errors.
      const std::string next = ToLower(t.resp.headers.Get("Location"));
      if (next.starts_with("http://")) {
        return fail(ErrInsecureRedirect());
      }
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && limit) {
      if (!limit_is_client) return fail(ErrDeadlineExceeded());
      curl_off_t total_us = 0;
      curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total_us);
      // curl also reports a connect time-out with this code. So only a transfer that ran to within
      // 50 ms of the client's limit counts as the client's time-out; otherwise curl's own text is
      // used.
      if (std::chrono::microseconds(total_us) + std::chrono::milliseconds(50) >= *limit) {
        return fail(ErrTimeout());
      }
    }
    return fail(Error(errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc)));
  }
  long status = 0;
  // curl's code for the final response replaces the one parsed from the status line.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = status;
  return std::move(t.resp);
}

Result<Response> Client::Get(const Context& ctx, std::string url, Headers headers) const {
  // Get, Head and Post only fill a Request and hand it to Do, so the same checks and limits apply
  // to all three.
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

Result<Response> Client::Head(const Context& ctx, std::string url, Headers headers) const {
  Request req;
  req.method = "HEAD";
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

Result<Response> Client::Post(const Context& ctx, std::string url, std::string body,
                              Headers headers) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

}  // namespace vendaro::platform::http
