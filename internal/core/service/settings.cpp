// Live daemon settings, Nix licences, the GitHub token and the priority rules.
#include <algorithm>
#include <mutex>

#include "internal/core/service/capabilities.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::service {

namespace {

// An absent list names no backend.
bool Listed(const std::optional<std::vector<api::Backend>>& list, const api::Backend& name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

constexpr char kGitHubTokenSecret[] = "appimage-github-token";

}  // namespace

// Returns a copy of cfg_ taken under a shared lock.
platform::Result<api::DaemonSettings> Vendaro::GetDaemonSettings(const platform::Context&) {
  std::shared_lock lock(cfg_mu_);
  return cfg_;
}

platform::Status Vendaro::SetDaemonSettings(const platform::Context& ctx,
                                            const api::DaemonSettings& settings) {
  // Holds change_mu_ across validation, saving and publishing, so writers run one at a time while
  // readers use only cfg_mu_.
  std::lock_guard change(change_mu_);
  return setDaemonSettingsLocked(ctx, settings);
}

// Copies cfg_ and edits the copy under change_mu_, so two concurrent changes cannot both start
// from the same old settings. A failing change returns its status before anything is saved.
platform::Status Vendaro::ChangeDaemonSettings(
    const platform::Context& ctx,
    const std::function<platform::Status(api::DaemonSettings&)>& change) {
  std::lock_guard lock(change_mu_);
  api::DaemonSettings next;
  {
    std::shared_lock read(cfg_mu_);
    next = cfg_;
  }
  if (auto st = change(next); !st) return st;
  return setDaemonSettingsLocked(ctx, std::move(next));
}

// Callers hold change_mu_. The steps are: validate, start re-enabled services, save, publish to
// cfg_, push policies, apply. A failure in the first three returns before cfg_ changes.
platform::Status Vendaro::setDaemonSettingsLocked(const platform::Context& ctx,
                                                  api::DaemonSettings settings) {
  if (!settings_) return platform::Fail("settings store not configured");

  api::DaemonSettings current;
  SettingsValidator validate;
  {
    std::shared_lock lock(cfg_mu_);
    current = cfg_;
    // Validator and applier are copied under the lock so they run without holding cfg_mu_.
    validate = validate_cfg_;
  }
  if (validate) {
    if (auto st = validate(current, settings); !st) return st;
  }
  const auto& disabled = current.Sources.Disabled;
  for (const auto& entry : all()) {
    auto starter = std::dynamic_pointer_cast<port::ServiceStarter>(entry.backend);
    // Starts only backends that can start a service, were disabled before and are no longer
    // disabled, that is, those being re-enabled.
    if (!starter || !Listed(disabled, entry.name) ||
        Listed(settings.Sources.Disabled, entry.name)) {
      continue;
    }
    if (auto st = starter->StartService(ctx); !st) {
      return platform::Fail(platform::Wrap("start " + entry.name, st.error()));
    }
  }

  if (auto st = settings_->Save(scope_, settings); !st) {
    return platform::Fail(platform::Wrap("save daemon settings", st.error()));
  }

  SettingsApplier applier;
  {
    std::unique_lock lock(cfg_mu_);
    // HasGitHubToken is kept from the current settings; only SetAppImageGitHubToken changes it.
    settings.Backend.AppImage.HasGitHubToken = cfg_.Backend.AppImage.HasGitHubToken;
    cfg_ = settings;
    applier = apply_cfg_;
  }

  // Policies go to nix and brew only when they are registered and take one; a lookup that fails is
  // skipped.
  if (auto nix = get("nix")) {
    if (auto setter = std::dynamic_pointer_cast<NixPolicySetter>(*nix)) {
      setter->SetPolicy(settings.Backend.Nix);
    }
  }
  if (auto brew = get("brew")) {
    if (auto setter = std::dynamic_pointer_cast<BrewPolicySetter>(*brew)) {
      setter->SetPolicy(settings.Backend.Brew);
    }
  }
  if (applier) applier(settings);
  return platform::Ok();
}

// An empty request changes and saves nothing. Names are trimmed and blanks dropped. Names already
// accepted are skipped, including ones earlier in the same request.
platform::Status Vendaro::AcceptNixLicense(const platform::Context& ctx,
                                           const std::vector<std::string>& packages) {
  if (packages.empty()) return platform::Ok();
  return ChangeDaemonSettings(ctx, [&](api::DaemonSettings& next) {
    auto& accepted = next.Backend.Nix.AcceptLicense;
    for (const auto& raw : packages) {
      const std::string name(platform::TrimSpace(raw));
      if (name.empty() || std::find(accepted.begin(), accepted.end(), name) != accepted.end()) {
        continue;
      }
      accepted.push_back(name);
    }
    return platform::Ok();
  });
}

platform::Status Vendaro::SetAppImageGitHubToken(const platform::Context&,
                                                 const std::string& token) {
  if (!settings_) return platform::Fail("settings store not configured");
  auto b = get("appimage");
  if (!b) return platform::Fail(b.error());
  auto setter = std::dynamic_pointer_cast<GitHubTokenSetter>(*b);
  if (!setter) return platform::Fail("appimage backend does not take a GitHub token");
  const std::string trimmed(platform::TrimSpace(token));
  // Serialised with settings changes, so that the secret, the backend's copy and the flag
  // always come from the same request.
  std::lock_guard change(change_mu_);
  // The secret is saved first; if that fails, neither the backend's token nor the flag changes. An
  // empty token clears the flag.
  if (auto st = settings_->SaveSecret(scope_, kGitHubTokenSecret, trimmed); !st) {
    return platform::Fail(platform::Wrap("save github token", st.error()));
  }
  setter->SetGitHubToken(trimmed);
  std::unique_lock lock(cfg_mu_);
  cfg_.Backend.AppImage.HasGitHubToken = !trimmed.empty();
  return platform::Ok();
}

platform::Result<api::EffectivePriority> Vendaro::GetPriority(const platform::Context&) {
  // Each priority call fails this way when no provider is set and otherwise passes straight to it.
  if (!priority_) return platform::Fail("priority provider not configured");
  return priority_->Load();
}

platform::Status Vendaro::SetPriority(const platform::Context&, const api::Priority& rules) {
  if (!priority_) return platform::Fail("priority provider not configured");
  return priority_->Save(rules);
}

platform::Status Vendaro::ResetPriority(const platform::Context&) {
  if (!priority_) return platform::Fail("priority provider not configured");
  return priority_->Reset();
}

}  // namespace vendaro::service
