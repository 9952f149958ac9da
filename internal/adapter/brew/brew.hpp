// The Homebrew backend: formulae and casks of the machine-wide Homebrew installation,
// searched, installed, updated and removed by running brew as the Homebrew user through
// sudo, with the live Homebrew policy as environment switches.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/adapter/brew/layout.hpp"
#include "internal/core/port/backend.hpp"
#include "internal/core/port/emitter.hpp"
#include "internal/core/service/capabilities.hpp"
#include "internal/platform/process/process.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::brew {

inline constexpr char kBackend[] = "brew";

// Refuses a formula name, cask token, tap name, tap URL or search text that brew could take
// for an option (a leading "-"). what names the kind in the error text.
platform::Status checkArg(const char* what, const std::string& value);
// A formula name or cask token ("wget", "node@20", "user/repo/name") or a tap name
// ("user/repo"): each part of [A-Za-z0-9@+._-], never "." or "..", never with a leading "-".
// Anything else (a path, a URL) brew would read from a file or fetch, so it is refused.
platform::Status checkPackageName(const std::string& value);
platform::Status checkTapName(const std::string& value);

class Adapter : public port::Backend, public service::BrewPolicySetter {
 public:
  Adapter(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter, api::BrewPolicy policy,
          Layout layout);

  // port::Backend
  platform::Status AddRepository(const platform::Context& ctx, const std::string& name,
                                 const std::string& url) override;
  platform::Status ApplyAllUpdates(const platform::Context& ctx,
                                   const std::string& operation_id) override;
  platform::Status ApplyUpdate(const platform::Context& ctx, const std::string& operation_id,
                               const std::string& package_id) override;
  platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(
      const platform::Context& ctx) override;
  platform::Status Clean(const platform::Context& ctx) override;
  platform::Result<api::Package> GetDetails(const platform::Context& ctx,
                                            const std::string& package_id) override;
  api::BackendInfo Info(const platform::Context& ctx) override;
  platform::Status Install(const platform::Context& ctx, const std::string& operation_id,
                           const std::string& package_id) override;
  platform::Result<std::vector<api::InstalledPackage>> ListInstalled(
      const platform::Context& ctx) override;
  platform::Result<std::vector<api::Repository>> ListRepositories(
      const platform::Context& ctx) override;
  platform::Status Refresh(const platform::Context& ctx) override;
  platform::Status Reinstall(const platform::Context& ctx, const std::string& operation_id,
                             const std::string& package_id) override;
  platform::Status RemoveRepository(const platform::Context& ctx, const std::string& name) override;
  platform::Result<std::vector<api::SearchResult>> Search(const platform::Context& ctx,
                                                          const std::string& query) override;
  platform::Status Uninstall(const platform::Context& ctx, const std::string& operation_id,
                             const std::string& package_id) override;

  // service::BrewPolicySetter: the next command runs with the new switches.
  void SetPolicy(const api::BrewPolicy& policy) override;

 private:
  // The brew program exists.
  bool available() const;
  // sudo -H -u linuxbrew [env <switches>] <program> args..., in the home directory.
  platform::process::Command cmd(std::vector<std::string> args) const;
  // Runs to the end; standard output collected, standard error kept apart.
  platform::Result<std::string> read(const platform::Context& ctx,
                                     std::vector<std::string> args) const;
  // Runs to the end, output discarded.
  platform::Status plain(const platform::Context& ctx, std::vector<std::string> args) const;
  // Streams every output line as progress of operation_id at fraction 0.
  platform::Status runOperation(const platform::Context& ctx, const std::string& operation_id,
                                std::vector<std::string> args) const;
  // runOperation of verb name, after the presence test and the name check.
  platform::Status operateOn(const platform::Context& ctx, const std::string& operation_id,
                             const char* verb, const std::string& name) const;
  // The tokens one kind of search ("--formula" or "--cask") prints.
  platform::Result<std::vector<std::string>> searchType(const platform::Context& ctx,
                                                        const char* kind,
                                                        const std::string& text) const;
  // Names and summaries of cask hits from "info --json=v2"; a failure changes nothing.
  void enrichCasks(const platform::Context& ctx, std::vector<api::SearchResult>& results) const;

  api::Scope scope_;
  std::shared_ptr<port::OperationEmitter> emitter_;
  mutable std::shared_mutex mu_;
  api::BrewPolicy policy_;  // guarded by mu_
  Layout layout_;
};

// The backend of the machine-wide installation; emitter may be null (no progress).
std::shared_ptr<Adapter> New(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                             api::BrewPolicy policy, Layout layout = Layout());

}  // namespace vendaro::brew
