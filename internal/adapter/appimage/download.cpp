/*
 * Streams one download to a caller's sink over FTP or HTTP, counting bytes against limits.maxBytes
 * and hashing them when a checksum is wanted. Both paths share the begin and write lambdas. These
 * record the sink's own error and the too-large error, so that once the transfer returns, those
 * errors are reported ahead of the transport's error. A successful body that produced no piece
 * still gets one sink.begin(0) at the end.
 */
#include "internal/adapter/appimage/download.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/providers/ftp.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

// SHA-256 of everything passed to update, as lower-case hex.
class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finalises the digest, so it is called only once; SHA-256 gives 32 bytes, which is 64 hex
  // digits.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

Status download(const platform::Context& ctx, const std::string& url, const transferLimits& limits,
                const std::string& want_sha256, const downloadSink& sink) {
  // Texts that name the URL reach other users: never its password.
  const std::string shown = platform::http::Redacted(url);
  std::optional<sha256> digest;
  if (!want_sha256.empty()) digest.emplace();
  std::optional<platform::Error> sink_err;
  std::optional<platform::Error> too_large;
  bool begun = false;
  uint64_t received = 0;
  // The error is stored before it is returned, so the transport's wrapped failure is later
  // replaced by this text.
  auto refuse = [&]() -> Status {
    too_large = platform::Errorf("get {}: body larger than {} bytes", shown, limits.maxBytes);
    return Fail(*too_large);
  };
  auto begin = [&](int64_t length) -> Status {
    begun = true;
    // An unknown (-1) or zero length passes here, and the limit is then kept by write.
    if (length > 0 && static_cast<uint64_t>(length) > limits.maxBytes) return refuse();
    if (auto st = sink.begin(length); !st) {
      sink_err = st.error();
      return st;
    }
    return Ok();
  };
  auto write = [&](std::string_view piece) -> Status {
    // Written as a subtraction so that received plus the piece cannot overflow; received never
    // exceeds maxBytes.
    if (piece.size() > limits.maxBytes - received) return refuse();
    received += piece.size();
    if (digest) digest->update(piece);
    if (auto st = sink.write(piece); !st) {
      sink_err = st.error();
      return st;
    }
    return Ok();
  };

  Status got = Ok();
  if (platform::ToLower(url.substr(0, 6)) == "ftp://") {
    providers::ftpTimeouts t;
    t.dial = limits.connect;
    t.reply = limits.headers;
    t.stall = limits.stall;
    t.minRate = limits.minRate;
    got = providers::FTPDownload(ctx, url, t, begin, write);
  } else {
    platform::http::ClientOptions opts;
    opts.connect_timeout = limits.connect;
    opts.header_timeout = limits.headers;
    opts.stall_timeout = limits.stall;
    opts.min_rate = limits.minRate;
    opts.max_body_bytes = 0;
    opts.max_redirects = 10;
    opts.use_env_proxy = false;
    opts.user_agent = kUserAgent;
    const platform::http::Client client(opts);
    platform::http::Request req;
    req.url = url;
    req.headers.Add("User-Agent", kUserAgent);
    req.sink = [&](const platform::http::Response& head, std::string_view chunk) -> Status {
      if (head.status != 200) return Ok();  // the body of a failed request is dropped
      // begin runs with the announced Content-Length before the first piece of a 200 response.
      if (!begun) {
        if (auto st = begin(head.ContentLength()); !st) return st;
      }
      return write(chunk);
    };
    auto resp = client.Do(ctx, req);
    // A non-200 answer fails with its status before any flag is checked; its body never reached
    // the sink.
    if (resp && resp->status != 200) {
      return Fail(platform::Errorf("get {}: status {}", shown, resp->status));
    }
    if (!resp) got = Fail(resp.error());
  }
  // The sink's error is returned unchanged, as the header promises.
  if (sink_err) return Fail(*sink_err);
  if (too_large) return Fail(*too_large);
  if (!got) {
    // The client's own text names the URL too; it is redacted there as well.
    return Fail(
        platform::WrapText(fmt::format("get {}: {}", shown, got.error().What()), got.error()));
  }
  // An empty successful body still calls begin, with length 0, and skips the size check.
  if (!begun) {
    if (auto st = sink.begin(0); !st) return st;
  }
  if (digest) {
    const std::string have = digest->hex();
    // The expected hex is compared lower-cased, so an upper-case checksum also matches.
    if (have != platform::ToLower(want_sha256)) {
      return Fail(platform::Errorf("get {}: sha256 mismatch (want {}, got {})", shown,
                                   platform::ToLower(want_sha256), have));
    }
  }
  return Ok();
}

}  // namespace vendaro::appimage
