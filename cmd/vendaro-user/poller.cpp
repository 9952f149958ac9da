#include "internal/adapter/poller/poller.hpp"

#include "cmd/vendaro-user/daemon.hpp"
#include "internal/adapter/notifications/freedesktop.hpp"
#include "internal/adapter/poller/facade/facade.hpp"
#include "internal/adapter/poller/facade/start.hpp"
#include "internal/adapter/poller/schedule.hpp"
#include "internal/adapter/poller/system_remote.hpp"
#include "pkg/vendaroapi/client/client.hpp"

namespace vendaro::cmd::user {

using platform::Attr;

// Notifier, system-daemon view and OS-status client are made with the poller from the
// start-up settings and live until the process ends. The poller is built also with periodic
// checks off ("poller disabled"): a later settings change with a valid interval starts them
// without a restart.
void startPoller(const platform::Context& ctx, const std::shared_ptr<platform::Logger>& logger,
                 const std::shared_ptr<service::Vendaro>& facade,
                 const api::DaemonSettings& settings) {
  auto cron = std::make_shared<poller::CronGuard>(logger);
  std::shared_ptr<poller::Notifier> notifier;
  if (settings.Poller.Notify) {
    auto n = notifications::NewFreedesktop("Velmora Vendaro", "io.velmora.Vendaro",
                                           "velmora-vendaro", logger);
    if (n) {
      notifier = *n;
    } else {
      logger->Warn("notifier init failed; running without desktop notifications",
                   {Attr("error", n.error())});
    }
  }
  // Without a system bus the view holds no client: its checks answer nothing.
  std::shared_ptr<poller::SystemRemote> remote = poller::NewSystemRemote();
  if (!remote) remote = std::make_shared<poller::SystemRemote>(nullptr);
  std::shared_ptr<poller::RemoteOSStatuser> remote_os;
  if (auto os = poller::NewSystemOSStatus(); os) {
    remote_os = *os;
  } else {
    logger->Warn("os interface unavailable; no OS update notifications",
                 {Attr("error", os.error())});
  }

  auto checker = std::make_shared<poller::FacadeChecker>(facade);
  poller::PollerConfig cfg;
  cfg.Checker = checker;
  cfg.Remote = remote;
  cfg.RemoteOS = remote_os;
  cfg.Notifier = notifier;
  cfg.Busy = checker;
  cfg.RemoteBusy = remote;
  cfg.Scope = "user";
  cfg.Logger = logger;
  // A stored cron that does not parse runs no checks at all until a valid one is set.
  const api::DaemonSettings usable = cron->Usable(settings);
  cfg.Interval = poller::IntervalOf(usable.Poller.Interval);
  cfg.AutoUpdate = usable.Updates.Auto;
  cfg.Cron = usable.Updates.Cron;
  auto p = poller::New(std::move(cfg));
  if (!p) {
    logger->Warn("poller config invalid; running without poller", {Attr("error", p.error())});
    return;
  }
  poller::Start(*p, *facade, ctx, logger, cron);
}

}  // namespace vendaro::cmd::user
