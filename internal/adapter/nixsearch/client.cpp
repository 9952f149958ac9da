/*
 * Sends package searches to the search service as one JSON POST to the channel's index and turns
 * the answer into search results. The Client keeps the endpoint, index and credential and owns one
 * HTTP client that follows no redirects. Search builds the request, adds Basic authentication only
 * through basicAuthFor, reads the answer through a sink, and hands a 200 body to the decoder.
 * GetByAttr is a narrower Search that picks out one exact hit. SetChannel changes the index and
 * runs before the client is shared.
 */
#include "internal/adapter/nixsearch/client.hpp"

#include "internal/adapter/nixsearch/query.hpp"
#include "internal/adapter/nixsearch/types.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::nixsearch {

using platform::Fail;

namespace {

// Search uses 50 hits when the caller asks for zero or fewer, GetByAttr asks for 30, and the text
// of a failed answer is kept to 512 bytes.
constexpr int kDefaultSize = 50;
constexpr int kAttrSize = 30;
constexpr std::size_t kErrorBodyLimit = 512;

bool validURL(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

Client::Client(Settings settings)
    : endpoint_(std::move(settings.endpoint)),
      username_(std::move(settings.username)),
      password_(std::move(settings.password)),
      // No redirects: the credential must not follow an answer to another place.
      http_(platform::http::ClientOptions{.timeout = settings.timeout,
                                          .max_body_bytes = kAnswerBounds.max_bytes,
                                          .max_redirects = 0}) {}

std::shared_ptr<Client> New(Settings settings) {
  return std::make_shared<Client>(std::move(settings));
}

std::optional<platform::http::BasicAuth> basicAuthFor(std::string_view url,
                                                      const std::string& username,
                                                      const std::string& password) {
  if (username.empty() || !url.starts_with("https://")) return std::nullopt;
  return platform::http::BasicAuth{username, password};
}

void Client::SetChannel(const std::string& channel) {
  // For example "nixos-24.11" gives "latest-48-nixos-24.11".
  if (!channel.empty()) index_ = "latest-48-" + channel;
}

platform::Result<std::vector<api::SearchResult>> Client::Search(const platform::Context& ctx,
                                                                const std::string& query,
                                                                int size) {
  if (size <= 0) size = kDefaultSize;
  platform::http::Request req;
  req.method = "POST";
  // The endpoint is joined as given, so an endpoint with a trailing slash would yield a doubled
  // slash in the path.
  req.url = endpoint_ + "/" + index_ + "/_search";
  if (!validURL(req.url)) {
    return Fail(platform::Errorf("nixsearch new request: unsupported protocol scheme in {}",
                                 platform::GoQuote(req.url)));
  }
  req.headers.Add("Content-Type", "application/json");
  req.basic_auth = basicAuthFor(req.url, username_, password_);
  req.body = buildQueryBody(query, size);

  // An answer other than 200 is read only up to kErrorBodyLimit bytes: the sink ends the
  // transfer there.
  const platform::Error enough("nixsearch: error answer cut");
  long status = 0;
  std::string body;
  // The status is taken from each chunk's head, so it is known even when the sink ends the
  // transfer and Do returns no response. On a non-200 answer body never exceeds kErrorBodyLimit
  // bytes, so the subtraction cannot wrap.
  req.sink = [&](const platform::http::Response& head, std::string_view chunk) -> platform::Status {
    status = head.status;
    if (status == 200) {
      body.append(chunk);
      return platform::Ok();
    }
    body.append(chunk.substr(0, kErrorBodyLimit - body.size()));
    if (body.size() >= kErrorBodyLimit) return Fail(enough);
    return platform::Ok();
  };
  auto resp = http_.Do(ctx, req);
  if (resp) {
    status = resp->status;
  } else if (!platform::Is(resp.error(), enough)) {
    return Fail(platform::Wrap("nixsearch http", resp.error()));
  }
  if (status != 200) return Fail(platform::Errorf("nixsearch http {}: {}", status, body));
  auto docs = decodeSearchResponse(body);
  if (!docs) return Fail(platform::Wrap("nixsearch decode", docs.error()));
  return toSearchResults(*docs);
}

platform::Result<std::optional<api::SearchResult>> Client::GetByAttr(const platform::Context& ctx,
                                                                     const std::string& attr) {
  // An empty attr returns nothing without sending a request.
  if (attr.empty()) return std::optional<api::SearchResult>();
  auto hits = Search(ctx, attr, kAttrSize);
  if (!hits) return Fail(hits.error());
  for (auto& h : *hits) {
    // The first exact match wins and is moved out of the hit list. Prefixed names such as
    // "firefox-esr" do not match "firefox".
    if (h.ID == attr || h.AppID == attr) return std::optional<api::SearchResult>(std::move(h));
  }
  return std::optional<api::SearchResult>();
}

}  // namespace vendaro::nixsearch
