/*
 * Wires a poller into a daemon: settings changes go through the cron guard into Poller::Apply, and
 * Run executes on a detached thread until ctx ends.
 */
#include "internal/adapter/poller/facade/start.hpp"

#include <exception>
#include <thread>

namespace vendaro::poller {

using platform::Attr;

void Start(std::shared_ptr<Poller> poller, service::Vendaro& facade, const platform::Context& ctx,
           std::shared_ptr<platform::Logger> logger, std::shared_ptr<CronGuard> cron) {
  facade.SetSettingsApplier([poller, logger, cron](const api::DaemonSettings& settings) {
    if (auto st = poller->Apply(cron->Usable(settings)); !st)
      logger->Warn("poller apply failed", {Attr("error", st.error())});
  });
  // Captures the poller, ctx and logger by value, so the detached thread does not depend on the
  // caller's frame.
  std::thread([poller, ctx, logger] {
    try {
      poller->Run(ctx);
    } catch (const std::exception& e) {
      logger->Error("poller stopped", {Attr("error", e.what())});
    }
  }).detach();
}

}  // namespace vendaro::poller
