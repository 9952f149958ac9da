// Update providers answering from a table the test fills, for the install, update and
// rollback tests; providers of other names than those the test adds are unknown.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/adapter/appimage/updates.hpp"

namespace vendaro::appimage::testing {

class FakeProviders : public UpdateProviders {
 public:
  struct Answer {
    platform::Result<Release> release = platform::Fail("unset");
    platform::Result<bool> available = false;
  };

  // GitHub repositories by owner/name.
  std::map<std::string, platform::Result<Release>> github;
  // Answers by configuration text, for providers named in known.
  std::map<std::string, Answer> answers;
  std::map<std::string, bool> known = {{"static", true}, {"github", true}};
  platform::Error no_release{"no installable release"};
  std::string token;

  platform::Result<Release> ResolveGitHub(const platform::Context&,
                                          const std::string& repo) override {
    std::lock_guard lock(mu_);
    auto it = github.find(repo);
    if (it == github.end()) return platform::Fail("unexpected repository " + repo);
    return it->second;
  }
  const platform::Error& NoInstallableRelease() const override { return no_release; }
  std::optional<Embedded> ForEmbedded(const std::string& info) override {
    if (!info.starts_with("gh-releases-zsync|")) return std::nullopt;
    return Embedded{"github", "{\"provider\":\"github\",\"embedded\":\"" + info + "\"}"};
  }
  platform::Result<std::string> ProviderOf(const std::string& config) override {
    for (const auto& [name, ok] : known) {
      if (config.find("\"provider\":\"" + name + "\"") != std::string::npos) return name;
    }
    if (config.find("\"provider\"") == std::string::npos) {
      return platform::Fail("config missing provider");
    }
    return platform::Fail("unknown update provider");
  }
  platform::Status Usable(const std::string& provider, const std::string&) override {
    if (known.contains(provider)) return platform::Ok();
    return platform::Fail("unknown update provider");
  }
  platform::Result<std::optional<Release>> CheckUpdate(const platform::Context&, const std::string&,
                                                       const std::string& config,
                                                       const CurrentFile&) override {
    std::lock_guard lock(mu_);
    const Answer& a = answers[config];
    if (!a.release) return platform::Fail(a.release.error());
    if (!a.available) return platform::Fail(a.available.error());
    if (!*a.available) return std::optional<Release>();
    return std::optional<Release>(*a.release);
  }
  platform::Result<Release> Resolve(const platform::Context&, const std::string&,
                                    const std::string& config) override {
    std::lock_guard lock(mu_);
    return answers[config].release;
  }
  void SetGitHubToken(const std::string& t) override { token = t; }

 private:
  std::mutex mu_;
};

}  // namespace vendaro::appimage::testing
