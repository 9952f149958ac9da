// The client library of the daemons' bus objects: one method call per request, structured
// answers as JSON text decoded into the shared records, and the operation signals delivered
// to handlers on a task of the client's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/bus/connection.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/vendaroapi.hpp"

namespace vendaro::api::client {

enum class BusKind { kSystem = 0, kSession = 1 };

// What a client calls: the well-known name, the object, the interface of every member.
struct target {
  std::string serviceName;
  std::string objectPath;
  std::string interfaceName;
  BusKind bus = BusKind::kSystem;
};

// The system daemon's main object and its OS-image object.
target SystemTarget();
target SystemOSTarget();

using OperationProgressHandler =
    std::function<void(const std::string& id, double progress, const std::string& status)>;
using OperationCompletedHandler =
    std::function<void(const std::string& id, bool success, const std::string& error)>;
using UpdatesAvailableHandler = std::function<void(uint32_t count)>;
using LicenseRequiredHandler = std::function<void(
    const std::string& id, const api::Backend& backend, const std::vector<std::string>& names)>;

class Client {
 public:
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A client of tgt over conn; nothing is sent.
  Client(target tgt, std::shared_ptr<platform::bus::Connection> conn)
      : tgt_(std::move(tgt)), conn_(std::move(conn)) {}

  const target& Target() const { return tgt_; }
  // The connection was lost (the bus went away): every call fails from now on, and a client
  // over a new connection is needed.
  bool Lost() const { return conn_ && conn_->Lost(); }

  // Requests. A failed call reads "<operation>: <daemon's error text>", a reply that does not
  // decode "<operation> unmarshal: <cause>"; the operations without a result return the
  // daemon's error unchanged. A JSON null answers an empty list.
  using Ctx = platform::Context;
  platform::Result<std::vector<api::SearchResult>> Search(const Ctx& ctx, const std::string& query);
  platform::Result<std::vector<api::SearchResult>> SearchByCategory(const Ctx& ctx,
                                                                    const std::string& category);
  platform::Result<api::Package> GetDetails(const Ctx& ctx, const std::string& id,
                                            const api::Backend& backend);
  platform::Result<std::vector<api::AddonSummary>> ListAddons(const Ctx& ctx, const std::string& id,
                                                              const api::Backend& backend);
  platform::Result<std::string> Install(const Ctx& ctx, const std::string& id,
                                        const api::Backend& backend);
  platform::Result<std::string> InstallFlatpakref(const Ctx& ctx, const std::string& text);
  platform::Result<std::string> Uninstall(const Ctx& ctx, const std::string& id,
                                          const api::Backend& backend);
  platform::Result<std::string> Reinstall(const Ctx& ctx, const std::string& id,
                                          const api::Backend& backend);
  platform::Result<std::string> InstallBatch(const Ctx& ctx, const std::vector<std::string>& ids,
                                             const api::Backend& backend);
  platform::Result<std::string> UninstallBatch(const Ctx& ctx, const std::vector<std::string>& ids,
                                               const api::Backend& backend);
  platform::Result<std::string> ApplyUpdateBatch(const Ctx& ctx,
                                                 const std::vector<std::string>& ids,
                                                 const api::Backend& backend);
  platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(const Ctx& ctx);
  platform::Result<std::string> ApplyUpdate(const Ctx& ctx, const std::string& id,
                                            const api::Backend& backend);
  platform::Result<std::string> ApplyAllUpdates(const Ctx& ctx);
  platform::Result<std::vector<api::Operation>> ListActiveOperations(const Ctx& ctx);
  platform::Result<std::vector<api::InstalledPackage>> ListInstalled(const Ctx& ctx);
  platform::Result<std::vector<api::EntryDuplicate>> ListEntryDuplicates(const Ctx& ctx);
  platform::Result<std::vector<api::Repository>> ListRepositories(const Ctx& ctx,
                                                                  const api::Backend& backend);
  platform::Result<bool> AddRepository(const Ctx& ctx, const api::Backend& backend,
                                       const std::string& name, const std::string& url);
  platform::Result<bool> RemoveRepository(const Ctx& ctx, const api::Backend& backend,
                                          const std::string& name);
  platform::Result<std::vector<api::BackendInfo>> ListBackends(const Ctx& ctx);
  platform::Result<std::vector<api::CategoryCount>> ListCategories(const Ctx& ctx);
  platform::Status Refresh(const Ctx& ctx);
  platform::Status Clean(const Ctx& ctx);
  platform::Result<api::EffectivePriority> GetPriority(const Ctx& ctx);
  platform::Status SetPriority(const Ctx& ctx, const api::Priority& priority);
  platform::Status ResetPriority(const Ctx& ctx);
  platform::Status SetAppImageUpdateSource(const Ctx& ctx, const std::string& id,
                                           const std::string& source);
  platform::Status ClearAppImageUpdateSource(const Ctx& ctx, const std::string& id);
  platform::Result<std::vector<api::AppImageVersion>> ListAppImageVersions(const Ctx& ctx,
                                                                           const std::string& id);
  platform::Status RollbackAppImage(const Ctx& ctx, const std::string& id,
                                    const std::string& version);
  platform::Result<api::DaemonSettings> GetDaemonSettings(const Ctx& ctx);
  // The record by the shared JSON rules: members that are false, zero or empty are left out,
  // and the daemon keeps its own values for them.
  platform::Status SetDaemonSettings(const Ctx& ctx, const api::DaemonSettings& settings);
  platform::Status SetAppImageGitHubToken(const Ctx& ctx, const std::string& token);
  platform::Status AcceptNixLicense(const Ctx& ctx, const std::vector<std::string>& names);

  // The target object answers org.freedesktop.DBus.Peer.Ping.
  bool IsAvailable();

  // Delivers the target's operation signals to the handlers (any may be empty), one at a time
  // in arrival order on a task of the client's own. Once only: "already subscribed", also
  // after Close. "add signal match: %w" when the subscription is refused.
  platform::Status SubscribeOperations(OperationProgressHandler progress,
                                       OperationCompletedHandler completed,
                                       UpdatesAvailableHandler updates,
                                       LicenseRequiredHandler license);
  // Ends the subscription (the connection stays open: it is shared). Never fails.
  platform::Status Close();

 protected:
  // One call of interfaceName.member; the cause's text is the daemon's error text.
  platform::Result<platform::bus::Variant> call(const Ctx& ctx, std::string_view member,
                                                const platform::bus::Variant& args,
                                                std::string_view reply_type);
  // A call answering one text: the text itself.
  platform::Result<std::string> text(const Ctx& ctx, std::string_view member,
                                     const platform::bus::Variant& args, std::string_view what);
  // A call answering one JSON text, decoded into a new T.
  template <class T>
  platform::Result<T> decoded(const Ctx& ctx, std::string_view member,
                              const platform::bus::Variant& args, std::string_view what);

 private:
  struct Dispatch;

  platform::Result<bool> boolean(const Ctx& ctx, std::string_view member,
                                 const platform::bus::Variant& args, std::string_view what);
  platform::Status raw(const Ctx& ctx, std::string_view member, const platform::bus::Variant& args);
  platform::Result<std::string> batch(const Ctx& ctx, std::string_view member,
                                      const std::vector<std::string>& ids,
                                      const api::Backend& backend);

  target tgt_;
  std::shared_ptr<platform::bus::Connection> conn_;
  std::mutex mu_;                  // sig_, sig_closed_
  std::shared_ptr<Dispatch> sig_;  // the subscription's queue, set once subscribed
  bool sig_closed_ = false;
};

// The system daemon's main object.
class SystemClient : public Client {
 public:
  using Client::Client;
};

// The system daemon's OS-image object. The requests of Client address the OS interface too,
// which has none of them.
class SystemOSClient : public Client {
 public:
  using Client::Client;
  platform::Result<api::OSStatus> Status(const Ctx& ctx);
  platform::Result<api::OSStatus> CheckUpgrade(const Ctx& ctx);
  platform::Result<std::string> Upgrade(const Ctx& ctx);
  platform::Result<std::string> Rollback(const Ctx& ctx);
  platform::Result<std::string> SwitchChannel(const Ctx& ctx, const std::string& channel);

 private:
  platform::Result<api::OSStatus> osStatus(const Ctx& ctx, std::string_view member);
};

// Clients on the process's shared connection to the target's bus ("connecting to bus: %w").
// Nothing reaches the daemon: a client can be built while the daemon is not running.
platform::Result<std::shared_ptr<SystemClient>> NewSystemClient();
platform::Result<std::shared_ptr<SystemOSClient>> NewSystemOSClient();

// The same on a connection of the caller's (a private bus, tests).
std::shared_ptr<SystemClient> NewSystemClientOn(std::shared_ptr<platform::bus::Connection> conn);
std::shared_ptr<SystemOSClient> NewSystemOSClientOn(
    std::shared_ptr<platform::bus::Connection> conn);

template <class T>
platform::Result<T> Client::decoded(const Ctx& ctx, std::string_view member,
                                    const platform::bus::Variant& args, std::string_view what) {
  auto json = text(ctx, member, args, what);
  if (!json) return platform::Fail(json.error());
  T value{};
  if (auto st = platform::DecodeJson(*json, value); !st) {
    return platform::Fail(platform::Wrap(std::string(what) + " unmarshal", st.error()));
  }
  return value;
}

}  // namespace vendaro::api::client
