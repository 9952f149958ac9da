// The Nix backend: the packages of one Nix profile (the machine's default profile for the
// scope "system", the user's own for "user") managed through the nix command-line tool, with
// the NixOS package-search service for searches and details and two metadata caches in the
// state database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/nix/es_cache.hpp"
#include "internal/adapter/nix/meta_cache.hpp"
#include "internal/adapter/nixsearch/client.hpp"
#include "internal/adapter/storage/sqlite.hpp"
#include "internal/core/port/backend.hpp"
#include "internal/core/port/emitter.hpp"
#include "internal/core/service/capabilities.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/process/process.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::nix {

inline constexpr char kBackend[] = "nix";
inline constexpr char kSystemProfile[] = "/nix/var/nix/profiles/default";
inline constexpr char kNixpkgsFlake[] = "flake:nixpkgs";
// What nix prints: a search that matches all of nixpkgs is a few tens of MiB of some hundred
// thousand entries (four values each), decoded one at a time; its standard output is read
// within these bounds. What an evaluation prints is shaped by the package set (a maintainer's
// "name" may be any value), so the values of one document are bounded too: short ones cost
// the tree many times their text.
inline constexpr platform::JsonBounds kOutputBounds = platform::BoundsOfText(64 << 20, 250000);

// What New takes from its defaults; tests and deployments may change it.
struct Options {
  // The package-search service's endpoint and credential.
  nixsearch::Settings search{};
  // The managed configuration file; empty: ConfigPath(scope).
  std::string config_path{};
  // The nix program: a path, or a name looked up on PATH.
  std::string program = "nix";
  // How long the channel evaluation started at construction may take.
  platform::Duration channel_timeout = std::chrono::seconds(3);
};

// One installed element of the profile, from "nix profile list --json".
struct profileElement {
  std::string name{};         // the element's key
  std::string id{};           // attribute path without "legacyPackages.<system>.", else name
  std::string attrPath{};     // the attribute path as the profile lists it
  std::string originalURL{};  // the flake it was installed from
  std::string url{};          // the locked flake of the installed revision
  std::string storePath{};    // the first store path, or empty
  std::vector<std::string> storePaths{};
};

class Adapter : public port::Backend,
                public port::BatchBackend,
                public service::NixPolicySetter,
                public service::InstallationWatcher,
                public std::enable_shared_from_this<Adapter> {
 public:
  Adapter(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
          std::shared_ptr<platform::Logger> logger, api::NixPolicy policy, Options options);
  // Stops the channel evaluation if it still runs, and waits for it.
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Ends the channel evaluation if it still runs (the default index then stands) and waits
  // for it. Not concurrent with itself.
  void StopChannelProbe();

  // service::NixPolicySetter: replaces the policy and rewrites the managed file.
  void SetPolicy(const api::NixPolicy& policy) override;

  // service::InstallationWatcher: where the profile links lead (a new generation is a new
  // store path), and whether development packages are shown.
  platform::Result<std::string> InstallationStamp() override;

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

  // port::BatchBackend
  platform::Status ApplyUpdateBatch(const platform::Context& ctx, const std::string& operation_id,
                                    const std::vector<std::string>& package_ids) override;
  platform::Status InstallBatch(const platform::Context& ctx, const std::string& operation_id,
                                const std::vector<std::string>& package_ids) override;
  platform::Status UninstallBatch(const platform::Context& ctx, const std::string& operation_id,
                                  const std::vector<std::string>& package_ids) override;

  // The search index in use ("latest-48-nixos-<channel>"), once the channel is known.
  const std::string& SearchIndex() const { return searchClient().Index(); }

  // ---- used within the backend (and by its tests) ----

  // The nix command for args (first element the subcommand): feature flags, the system
  // profile for "profile" commands of the scope "system", "--impure" where the policy needs
  // it, and the policy's environment.
  platform::process::Command cmd(const std::vector<std::string>& args) const;
  // Standard output of the built command; a failure carries the summary of its standard
  // error (withToolMessage).
  platform::Result<std::string> capture(const platform::Context& ctx,
                                        const std::vector<std::string>& args) const;
  // Runs the built command to its end; a failure carries its standard error's summary.
  platform::Status run(const platform::Context& ctx, const std::vector<std::string>& args) const;
  // A tracked operation: every output line as progress of opID (and to on_line, when
  // given), failures summarised.
  platform::Status runOperation(
      const platform::Context& ctx, const std::string& opID, const std::vector<std::string>& args,
      const std::function<void(std::string_view)>& on_line = nullptr) const;
  // "profile remove" of the ids; fails with ErrPackageNotFound when one of them matched no
  // element (nix warns and exits 0).
  platform::Status runRemoval(const platform::Context& ctx, const std::string& opID,
                              const std::vector<std::string>& ids) const;

  platform::Result<std::vector<profileElement>> listProfileElements(
      const platform::Context& ctx) const;
  platform::Result<std::string> flakeLockedURL(const platform::Context& ctx, const std::string& ref,
                                               bool refresh) const;
  void overlayInstalled(const platform::Context& ctx, api::Package& pkg,
                        const std::string& id) const;

  // Metadata of the attributes evaluated in the flake; only attributes that exist.
  platform::Result<std::map<std::string, nixMeta>> evalFlakeMeta(
      const platform::Context& ctx, const std::string& flake,
      const std::vector<std::string>& attrs) const;
  platform::Status refreshMeta(const platform::Context& ctx) const;
  void enrichSearchResults(const platform::Context& ctx,
                           std::vector<api::SearchResult>& results) const;

 private:
  friend std::shared_ptr<Adapter> NewWithOptions(api::Scope,
                                                 std::shared_ptr<port::OperationEmitter>,
                                                 std::shared_ptr<storage::DB>,
                                                 std::shared_ptr<platform::Logger>, api::NixPolicy,
                                                 Options);

  api::NixPolicy snapshot() const;
  void syncConfig() const;
  // Starts the evaluation of the channel on its own thread.
  void startChannelProbe();
  // The channel the evaluation found, or none (not numbered: unstable; failed: default).
  std::optional<std::string> detectChannel(const platform::Context& ctx) const;
  // The search client, after waiting for the channel evaluation (at most its limit and a
  // short grace for the kill); a later result is ignored.
  nixsearch::Client& searchClient() const;
  std::optional<std::string> configPath() const;
  platform::Status runOnIDs(const platform::Context& ctx, const std::string& opID,
                            std::vector<std::string> args, const std::vector<std::string>& ids,
                            const char* prefix) const;
  platform::Result<std::vector<api::SearchResult>> searchLocal(const platform::Context& ctx,
                                                               const std::string& query,
                                                               const api::NixPolicy& policy) const;
  platform::Result<api::Package> detailsLocal(const platform::Context& ctx,
                                              const std::string& id) const;
  void logDebug(std::string_view msg, std::initializer_list<platform::Attr> attrs) const;
  void logWarn(std::string_view msg, std::initializer_list<platform::Attr> attrs) const;

  api::Scope scope_;
  std::shared_ptr<port::OperationEmitter> emitter_;
  std::shared_ptr<platform::Logger> logger_;
  std::shared_ptr<metaStore> meta_;
  std::shared_ptr<esStore> esCache_;
  std::shared_ptr<nixsearch::Client> searchAPI_;
  mutable std::shared_mutex mu_;
  api::NixPolicy policy_;  // guarded by mu_
  // Held from a policy change until the managed file is written; never over a command.
  mutable std::mutex config_mu_;
  Options options_;

  // The channel evaluation: its result is applied to the search client by the first caller
  // of searchClient(), after which the client is never changed again.
  mutable std::mutex channel_mu_;
  mutable std::condition_variable channel_cv_;
  bool channel_done_ = false;             // guarded by channel_mu_
  mutable bool channel_applied_ = false;  // guarded by channel_mu_
  std::optional<std::string> channel_{};  // guarded by channel_mu_
  std::chrono::steady_clock::time_point channel_deadline_{};
  std::function<void()> channel_cancel_{};
  std::thread channel_probe_{};
};

// Builds the backend: the caches over db (either may be absent), the search client and the
// managed configuration file, and starts finding the channel of the search index (one
// "nix eval" of at most 3 s in the background, which the queries that need the index wait
// for). Never fails.
std::shared_ptr<Adapter> New(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                             std::shared_ptr<storage::DB> db,
                             std::shared_ptr<platform::Logger> logger, api::NixPolicy policy);
std::shared_ptr<Adapter> NewWithOptions(api::Scope scope,
                                        std::shared_ptr<port::OperationEmitter> emitter,
                                        std::shared_ptr<storage::DB> db,
                                        std::shared_ptr<platform::Logger> logger,
                                        api::NixPolicy policy, Options options);

// Refuses an id, name or URL that nix could take for an option.
platform::Status checkArg(const std::string& what, const std::string& value);

// A failed command's error with the summary of its captured standard error appended
// ("exit status 1: unrecognised flag '--json'"); other errors unchanged. The exit status
// stays reachable.
platform::Error withToolMessage(const platform::Error& err);

// "error:" lines of the tail, else its last three non-blank lines; "; "-joined, at most 400
// bytes and "…".
std::string nixErrorSummary(std::string_view tail);

// A Nix string literal of the text; nothing in it is interpolated.
std::string nixQuote(std::string_view text);
// The expression that evaluates the metadata of attrs in the flake.
std::string buildMetaExpr(std::string_view flake, const std::vector<std::string>& attrs);

// The repositories of "nix registry list" output.
std::vector<api::Repository> parseRegistryList(std::string_view out, const api::Scope& scope);

}  // namespace vendaro::nix
