// Clicks on our notifications: the service's ActionInvoked signal starts the front end.
#include <thread>

#include "internal/adapter/notifications/freedesktop.hpp"
#include "internal/platform/process/process.hpp"

namespace vendaro::notifications {

namespace bus = platform::bus;

void Freedesktop::watchActions() {
  if (shared_->launch.empty()) return;
  std::weak_ptr<Shared> weak = shared_;
  // Only the service's owner may report clicks: the sender filter keeps other peers of the
  // session out of the match rule.
  auto sub = conn_->Subscribe(
      {.sender = kService, .path = kPath, .interface = kInterface, .member = "ActionInvoked"},
      [weak](const bus::Signal& sig) {
        if (sig.interface != kInterface || sig.member != "ActionInvoked" || sig.body.Size() < 2) {
          return;
        }
        const auto id = sig.body.At(0).AsUint32().value_or(0);
        const auto key = sig.body.At(1).AsString().value_or("");
        auto shared = weak.lock();
        if (!shared || key != "default") return;
        {
          std::lock_guard lock(shared->mu);
          if (!shared->ours.contains(id)) return;
        }
        launchGUI(*shared);
      });
  if (!sub) {
    if (shared_->logger) {
      shared_->logger->Warn("notification action match failed; click-to-open disabled",
                            {{"error", sub.error()}});
    }
    return;
  }
  watch_ = *sub;
}

void Freedesktop::launchGUI(const Shared& shared) {
  platform::process::Command cmd;
  cmd.program = shared.launch;
  // The front end belongs to the session: it runs in the daemon's process group, not in one
  // of its own, and is never stopped with the daemon.
  cmd.own_group = false;
  auto proc = platform::process::Process::Start(platform::Context::Background(), cmd);
  if (!proc) {
    if (shared.logger) {
      shared.logger->Warn("launch vendaro from notification failed",
                          {{"cmd", shared.launch}, {"error", proc.error()}});
    }
    return;
  }
  // Reaped on a task of its own so it leaves no zombie; its exit status is not read.
  std::thread([p = std::move(*proc)] { (void)p->Wait(); }).detach();
}

}  // namespace vendaro::notifications
