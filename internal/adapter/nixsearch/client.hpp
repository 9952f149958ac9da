// Client of the NixOS package-search service (an Elasticsearch-style JSON interface over
// nixpkgs, one index per release channel).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/time.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::nixsearch {

// Where the service is and how to sign in. The service issues the credential; it goes only
// to an https endpoint, by Basic authentication, and never into a URL, an error or a log.
// Without a user name (or to a plain http endpoint) requests go out without authentication.
struct Settings {
  std::string endpoint = "https://search.nixos.org/backend";  // ends in "/backend"
  std::string username{};
  std::string password{};
  platform::Duration timeout = std::chrono::seconds(10);  // per request, all of it
};

// Names of the scope's secrets that hold the credential (the daemons load them when they
// build the Nix backend).
inline constexpr char kUsernameSecret[] = "nixsearch-username";
inline constexpr char kPasswordSecret[] = "nixsearch-password";

inline constexpr char kDefaultIndex[] = "latest-48-nixos-unstable";

// Read-only once built (SetChannel runs before it is shared); safe for concurrent use.
class Client {
 public:
  explicit Client(Settings settings);

  // At most size hits (50 when size <= 0) of the query. Failures: "nixsearch new request: %w",
  // "nixsearch http: %w", "nixsearch http %d: %s" (at most 512 bytes of the answer),
  // "nixsearch decode: %w".
  platform::Result<std::vector<api::SearchResult>> Search(const platform::Context& ctx,
                                                          const std::string& query, int size);
  // The hit whose ID or AppID is exactly attr among the first 30, or nothing.
  platform::Result<std::optional<api::SearchResult>> GetByAttr(const platform::Context& ctx,
                                                               const std::string& attr);

  const std::string& Index() const { return index_; }
  // "latest-48-" followed by the channel; an empty channel changes nothing.
  void SetChannel(const std::string& channel);

 private:
  std::string endpoint_;
  std::string index_ = kDefaultIndex;
  std::string username_;
  std::string password_;
  platform::http::Client http_;
};

std::shared_ptr<Client> New(Settings settings);

// The Basic authentication of a request to url: the credential for an https URL when a user
// name is set, else none.
std::optional<platform::http::BasicAuth> basicAuthFor(std::string_view url,
                                                      const std::string& username,
                                                      const std::string& password);

}  // namespace vendaro::nixsearch
