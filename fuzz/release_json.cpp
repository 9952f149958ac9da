// The release lists of GitHub, GitLab and Gitea-style services, each input served as the
// reply of a loopback HTTP server and resolved by each provider as it resolves an update.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "internal/adapter/appimage/providers/gitea.hpp"
#include "internal/adapter/appimage/providers/github.hpp"
#include "internal/adapter/appimage/providers/gitlab.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/http/httptest/server.hpp"

using namespace vendaro;
using appimage::providers::Config;
namespace httptest = platform::http::httptest;

namespace {

std::mutex body_mu;
std::string body;

// The server keeps a thread and a record of each request until it stops, so a fresh one
// takes over now and then.
httptest::Server& CurrentServer() {
  static std::unique_ptr<httptest::Server> server;
  static int served = 0;
  if (!server || ++served % 256 == 0) {
    server.reset();
    auto started = httptest::Server::Start([](const httptest::ReceivedRequest&, std::stop_token) {
      std::lock_guard lock(body_mu);
      return httptest::Reply{200, {}, body};
    });
    if (!started) std::abort();
    server = std::move(*started);
  }
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard lock(body_mu);
    body.assign(reinterpret_cast<const char*>(data), size);
  }
  const std::string url = CurrentServer().URL();
  const std::string host = url.substr(std::string_view("http://").size());
  const auto ctx = platform::Context::Background();

  Config cfg;
  cfg.Repo = "owner/repo";
  cfg.AssetPattern = size % 3 == 0 ? "" : "*x86_64*.AppImage";
  cfg.Tag = size % 5 == 0 ? "v1.0" : "";
  cfg.AllowPrereleases = size % 2 == 0;
  cfg.Host = host;

  appimage::providers::Endpoints endpoints;
  endpoints.github_api_base = url;
  endpoints.gitlab_host = host;
  endpoints.codeberg_host = host;
  endpoints.web_scheme = "http";
  (void)appimage::providers::GitHub(endpoints).Resolve(ctx, cfg);
  (void)appimage::providers::GitLab(endpoints).Resolve(ctx, cfg);
  (void)appimage::providers::giteaResolve(ctx, "http", host, cfg);
  return 0;
}
