// The package backend "snap" of the system daemon: every snap operation through snapd's REST
// interface (never the snap command), system-wide, with category queries over the Snap
// Store's sections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/snap/categories.hpp"
#include "internal/adapter/snap/client.hpp"
#include "internal/core/port/backend.hpp"
#include "internal/core/port/emitter.hpp"
#include "internal/core/service/capabilities.hpp"
#include "pkg/vendaroapi/catalogue.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::snap {

inline constexpr char kBackend[] = "snap";
// The Source of every search hit.
inline constexpr char kStoreSource[] = "snapcraft";
inline constexpr char kStoreURL[] = "https://snapcraft.io/store";

// Where the adapter looks for snapd on the machine, and its time limits. The defaults are
// the real machine's; tests point them elsewhere.
struct hostOptions {
  // snapd counts as present when both exist (any file type).
  std::string snap_program = "/usr/bin/snap";
  std::string socket_unit = "/usr/lib/systemd/system/snapd.socket";
  // Started by StartService; a bare name is looked up on PATH.
  std::string systemctl = "systemctl";
  // The whole of StartService, and how often it asks whether snapd is seeded.
  platform::Duration start_limit = std::chrono::seconds(90);
  platform::Duration seed_poll = std::chrono::milliseconds(500);
  // The clock of the section cache; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// A valid snap name, optionally with an instance key: 1 to 40 of a-z, 0-9 and "-", at least
// one letter, no "-" at either end and no "--"; then "_" and 1 to 10 of a-z and 0-9.
bool validSnapName(std::string_view name);
// "/v2/snaps/" and the name as one escaped path segment; a name that is not a valid snap name
// is refused with an error recognisable as ErrPackageNotFound.
platform::Result<std::string> snapPath(const std::string& name);

// The package record of a snap document.
api::Package toPackage(const snapInfo& s);
// A store hit: the package of the snap with Source "snapcraft".
api::SearchResult storeHit(const snapInfo& s);
// "title", else "name".
std::string displayName(const snapInfo& s);
// The last path element of each app's non-empty "desktop-file", in app order.
std::vector<std::string> desktopIDs(const snapInfo& s);
// The first entry of links[kind], or empty.
std::string first(const std::map<std::string, std::vector<std::string>>& links,
                  const std::string& kind);
// The description split at every blank line, each paragraph trimmed, empty ones dropped.
std::vector<std::string> paragraphs(std::string_view description);
// At least one app that is not a daemon or has a desktop file.
bool launchable(const snapInfo& s);

class Adapter : public port::Backend,
                public port::ServiceStarter,
                public service::CategoryLister,
                public service::CategorySearcher {
 public:
  Adapter(std::shared_ptr<port::OperationEmitter> emitter, std::shared_ptr<client> api,
          hostOptions host);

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

  // port::ServiceStarter: enables and starts snapd's socket and waits until snapd is seeded.
  platform::Status StartService(const platform::Context& ctx) override;

  // service::CategoryLister: categories and their snaps, from the section cache.
  platform::Result<std::vector<api::CategoryCount>> ListCategories(
      const platform::Context& ctx) override;
  // service::CategorySearcher: the snaps of the sections that stand for the category.
  platform::Result<std::vector<api::SearchResult>> SearchByCategory(
      const platform::Context& ctx, const std::string& category) override;

  // snapd's program and socket unit are both there.
  bool installed() const;

  // The section table, fetched (every section, at most 4 requests at a time) when missing or
  // older than 6 hours. A failed fetch leaves the cache as it was. Queries that come while
  // one fetches wait for its table, within their own context.
  platform::Result<std::shared_ptr<const sectionTable>> sections(const platform::Context& ctx);

 private:
  // Every section from snapd, without the cache.
  platform::Result<std::shared_ptr<const sectionTable>> fetchSections(const platform::Context& ctx);
  // The store's entries for a snap name; an empty list counts as ErrPackageNotFound.
  platform::Result<std::vector<snapInfo>> storeEntries(const platform::Context& ctx,
                                                       const std::string& name) const;
  // POSTs an action to path and follows the change it starts.
  platform::Status run(const platform::Context& ctx, const std::string& path,
                       const progressFunc& progress, const std::string& action, bool classic,
                       const std::string& revision) const;
  // The progress callback of an operation; none without an emitter.
  progressFunc progress(const std::string& operation_id) const;
  // run on one snap by name; an invalid name is refused before any request.
  platform::Status runOnSnap(const platform::Context& ctx, const std::string& operation_id,
                             const std::string& name, const std::string& action,
                             bool classic) const;
  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<port::OperationEmitter> emitter_;
  std::shared_ptr<client> api_;
  sectionCache catalog_;
  hostOptions host_;
};

// The adapter over one snapd client; emitter may be null (then no progress is reported).
std::shared_ptr<Adapter> New(std::shared_ptr<port::OperationEmitter> emitter,
                             std::shared_ptr<client> api, hostOptions host = {});

}  // namespace vendaro::snap
