// The process-wide GitHub token and service addresses.
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "internal/adapter/appimage/providers/shared.hpp"

namespace vendaro::appimage::providers {

namespace {

// One lock guards both the token and the endpoints, so a reader under the shared lock never sees a
// string half written by a setter holding the unique lock.
struct Settings {
  std::shared_mutex mu;
  std::string token;
  Endpoints endpoints;
};

Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace

void SetGitHubToken(std::string token) {
  auto& s = settings();
  std::unique_lock lock(s.mu);
  s.token = std::move(token);
}

std::string currentGitHubToken() {
  auto& s = settings();
  {
    std::shared_lock lock(s.mu);
    // A copy is returned while the lock is held. Setting "" hands the choice back to the
    // environment.
    if (!s.token.empty()) return s.token;
  }
  // The environment is read on every call, outside the lock.
  const char* env = std::getenv("GITHUB_TOKEN");
  return env != nullptr ? std::string(env) : std::string();
}

void SetEndpoints(Endpoints endpoints) {
  auto& s = settings();
  std::unique_lock lock(s.mu);
  s.endpoints = std::move(endpoints);
}

Endpoints CurrentEndpoints() {
  auto& s = settings();
  std::shared_lock lock(s.mu);
  return s.endpoints;
}

}  // namespace vendaro::appimage::providers
