// The snapd REST client: requests over snapd's Unix-domain socket, the reply envelope and its
// errors, and following an asynchronous change to its end.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/adapter/snap/records.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::snap {

inline constexpr char kSocketPath[] = "/run/snapd.socket";

// Query keys to values; sent sorted by key. Empty: no query at all.
using query = std::map<std::string, std::string>;

// Called once per reading of a change with the label of the task at work and the fraction
// done (0 to 1).
using progressFunc = std::function<void(const std::string& label, double fraction)>;

// The time-out of every request to snapd.
inline constexpr std::chrono::seconds kRequestLimit{60};

struct clientOptions {
  std::string socket_path = kSocketPath;
  // Every request ends by then; a change is followed by requests one after another, for as
  // long as snapd reports it running.
  platform::Duration request_limit = kRequestLimit;
  // How often a running change is read again.
  platform::Duration change_tick = std::chrono::milliseconds(500);
  // The limit of the abort request, which runs in a context of its own.
  platform::Duration abort_limit = std::chrono::seconds(5);
  // A change whose readings stay the same this long is stuck, and one still running after
  // change_limit will not end: either is aborted and fails.
  platform::Duration change_stall = std::chrono::minutes(30);
  platform::Duration change_limit = std::chrono::hours(24);
  // Where answers that fail are reported; null for the process's logger.
  std::shared_ptr<platform::Logger> logger{};
};

// snapd's answers: a search or the list of installed snaps is a few hundred snaps of a few KB,
// with some 16 bytes of text or more to each value.
inline constexpr platform::JsonBounds kAnswerBounds = platform::BoundsOfText(8 << 20, 10000);

// How much of a text of snapd's (an error message, a change's error or summary, a task's
// label) goes on into an error, a record or a progress signal; snapd's own are a few lines.
inline constexpr size_t kSnapdTextLimit = 4096;
// A text of snapd's cut to kSnapdTextLimit (ending in "…" when it was longer).
std::string snapdText(std::string_view s);

// "http://localhost" + path + "?" + the form-encoded query (keys sorted, a blank as "+");
// no "?" for an empty query. The host is never resolved: every connection goes to the socket.
std::string requestURL(const std::string& path, const query& q);

// The form encoding of a query ("a=1&q=b+c"); keys and values percent-encoded.
std::string formEncode(const query& q);

// snapd's error payload as the error the backend returns: kinds "auth-cancelled" and
// "login-required" as ErrPermissionDenied, "snap-not-found" as ErrPackageNotFound (each
// "<shared text>: <message>"); any other kind as the message alone, carrying the apiError
// (find it with platform::As<apiError>). The message is cut by snapdText, in the payload too.
platform::Error mapError(const apiError& e);

// Whole fraction done of a change: the sum of "done" over the sum of "total", 0 without any,
// kept within 0 to 1 whatever counts snapd reports.
double changeFraction(const change& c);
// The label of a change: the first task "Doing" (its progress label, else its summary), else
// the change's summary; cut by snapdText.
std::string changeLabel(const change& c);

// Keeps no mutable state; safe for concurrent use by every task of the backend.
class client {
 public:
  explicit client(clientOptions options = {});

  // GET, then the envelope's "result" decoded into dest (a decoding failure, also a missing
  // "result", is returned as the decoder gave it).
  template <class T>
  platform::Status get(const platform::Context& ctx, const std::string& path, const query& q,
                       T& dest) const {
    auto env = doRequest(ctx, "GET", path, q, std::nullopt);
    if (!env) return platform::Fail(env.error());
    if (!env->result) return resultFailed(path, platform::Error("unexpected end of JSON input"));
    if (auto st = platform::DecodeValue(*env->result, "", dest); !st) {
      return resultFailed(path, st.error());
    }
    return platform::Ok();
  }

  // POST of body as JSON; the change the request started, possibly empty.
  platform::Result<std::string> post(const platform::Context& ctx, const std::string& path,
                                     const platform::Json& body) const;

  // The common request: the reply's envelope whatever the HTTP status, or the failure: the
  // context's error when it ended; "backend unavailable: <transport error>" when snapd cannot
  // be reached; "snapd <method> <path>: decode: ..." for a reply that is no envelope (both
  // logged with the request); for an
  // envelope of type "error", mapError of its payload, or "snapd <method> <path>: status <n>"
  // when the payload has no message.
  platform::Result<envelope> doRequest(const platform::Context& ctx, const std::string& method,
                                       const std::string& path, const query& q,
                                       const std::optional<platform::Json>& body) const;

  // Follows a change until it ends. When ctx ends first, asks snapd to abort the change and
  // returns the context's error; so too, with an error of its own, when the change shows no
  // progress for change_stall or still runs after change_limit.
  platform::Status waitChange(const platform::Context& ctx, const std::string& id,
                              const progressFunc& progress) const;

  // Asks snapd to abort a change, in a context of its own; the reply and any failure are
  // ignored.
  void abort(const std::string& id) const;

 private:
  std::shared_ptr<platform::Logger> logger() const;
  // Logs a result of GET path that does not decode, and returns the failure.
  platform::Status resultFailed(const std::string& path, const platform::Error& err) const;

  clientOptions options_;
  platform::http::Client http_;
};

std::shared_ptr<client> newClient(clientOptions options = {});

}  // namespace vendaro::snap
