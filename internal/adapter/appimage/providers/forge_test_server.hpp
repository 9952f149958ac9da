// A release service for the provider tests: replies by request target, 404 for the rest.
#pragma once

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/platform/http/httptest/server.hpp"

namespace vendaro::appimage::providers {

// The loopback servers of every test in this program are reached directly, whatever proxy
// the environment names (libcurl reads these at each request).
inline const bool kNoProxyInTests = [] {
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(proxy);
  }
  return true;
}();

struct ForgeServer {
  using Reply = platform::http::httptest::Reply;

  std::map<std::string, Reply> replies;
  std::unique_ptr<platform::http::httptest::Server> server =
      platform::http::httptest::Server::Start(
          [this](const platform::http::httptest::ReceivedRequest& req, std::stop_token) -> Reply {
            auto it = replies.find(req.target);
            return it != replies.end() ? it->second : Reply{404, {}, "not found"};
          })
          .value();

  // "127.0.0.1:<port>", for Config.Host.
  std::string Host() const { return server->URL().substr(std::string("http://").size()); }
  Endpoints Plain() const {
    return {.gitlab_host = Host(), .codeberg_host = Host(), .web_scheme = "http"};
  }
  void Serve(const std::string& target, std::string body) { replies[target] = {200, {}, body}; }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

}  // namespace vendaro::appimage::providers
