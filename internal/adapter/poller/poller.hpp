// The update poller: checks for updates on a schedule, decides about notifications, checks
// the OS image, and starts automatic updates after periodic checks or at cron times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/adapter/poller/clock.hpp"
#include "internal/adapter/poller/ports.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/cron.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::poller {

// How long a call of the notifier (show, replace or close a notification) may take: a
// notification server that never answers must not hold the poller's task.
inline constexpr std::chrono::seconds kNotifierDeadline{30};

// Any interface may be absent.
struct PollerConfig {
  std::shared_ptr<CheckUpdater> Checker;
  std::shared_ptr<RemoteCheckUpdater> Remote;
  std::shared_ptr<OSUpgrader> OS;
  std::shared_ptr<RemoteOSStatuser> RemoteOS;
  std::shared_ptr<poller::Notifier> Notifier;
  std::shared_ptr<BusyChecker> Busy;
  std::shared_ptr<RemoteBusyChecker> RemoteBusy;
  api::Scope Scope;
  std::shared_ptr<platform::Logger> Logger;  // absent: the process default logger
  platform::Duration Interval{0};            // zero or negative: no periodic checks
  bool AutoUpdate = false;
  std::string Cron;  // empty: no cron schedule
  bool OSCheck = false;
  bool OSAuto = false;
  platform::Duration NotifierLimit = kNotifierDeadline;
};

class Poller : public std::enable_shared_from_this<Poller> {
 public:
  // Takes a new schedule from the settings; an invalid cron text changes nothing.
  platform::Status Apply(const api::DaemonSettings& settings);
  // The poll loop; returns when ctx ends. Run once, on a task of its own.
  void Run(const platform::Context& ctx);

  // The update-set signature: SHA-256 over the sorted "backend|scope|id|version" lines.
  static std::string updatesSignature(const std::vector<api::UpdateInfo>& list);
  static std::set<std::string> updateKeys(const std::vector<api::UpdateInfo>& list);
  static std::string osSignature(const api::OSStatus& status);

 private:
  friend platform::Result<std::shared_ptr<Poller>> New(PollerConfig cfg,
                                                       std::shared_ptr<Clock> clock);
  Poller() = default;

  struct Snapshot {
    platform::Duration interval{0};
    bool autoUpdate = false;
    std::optional<platform::CronSchedule> cronSched;
    std::string cronText;
  };
  Snapshot snapshot();
  std::pair<bool, bool> osSnapshot();

  void tick(const platform::Context& ctx, bool periodic);
  bool tickPackages(const platform::Context& ctx, bool autoUpdate);
  void tickOS(const platform::Context& ctx);
  void notifyOS(const platform::Context& ctx, const api::OSStatus& status);
  bool applyBusy(const platform::Context& ctx);
  std::vector<api::UpdateInfo> collect(const platform::Context& ctx);
  void apply(const platform::Context& ctx);
  void applyCron(const platform::Context& ctx);
  bool hasNewKeys(const std::set<std::string>& keys) const;
  // Runs call with ctx bounded by the notifier's deadline.
  template <class F>
  auto notifierCall(const platform::Context& ctx, F&& call) const;

  // Timers and the events they raise, all under wake_mu_. A timer armed in an earlier
  // generation raises nothing.
  enum Event { kNone, kFirst, kCron, kTick, kReload, kDone };
  Event wait(const platform::Context& ctx, bool first_phase);
  void armFirst();
  void arm();
  void disarm();
  // These four run under wake_mu_. armCron is false when the schedule never matches.
  void disarmLocked();
  bool armCron(const platform::CronSchedule& sched, platform::Time after);
  void scheduleTicker(uint64_t gen, platform::Duration period);
  void scheduleCron(uint64_t gen, platform::Time target);
  // On the poller's task: a schedule that never matches is logged once per cron text.
  void noteCronArmed(bool armed, const std::string& cron);

  std::shared_ptr<CheckUpdater> checker_;
  std::shared_ptr<RemoteCheckUpdater> remote_;
  std::shared_ptr<OSUpgrader> os_;
  std::shared_ptr<RemoteOSStatuser> remoteOS_;
  std::shared_ptr<poller::Notifier> notifier_;
  std::shared_ptr<BusyChecker> busy_;
  std::shared_ptr<RemoteBusyChecker> remoteBusy_;
  api::Scope scope_;
  std::shared_ptr<platform::Logger> logger_;
  std::shared_ptr<Clock> clock_;
  platform::Duration notifierLimit_{kNotifierDeadline};

  std::mutex mu_;  // the schedule
  platform::Duration interval_{0};
  bool autoUpdate_ = false;
  std::optional<platform::CronSchedule> cronSched_;
  std::string cronText_;
  bool osCheck_ = false;
  bool osAuto_ = false;

  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  bool reload_ = false;  // room for one request
  bool first_fired_ = false, cron_fired_ = false, tick_fired_ = false;
  uint64_t gen_ = 0;
  std::optional<Clock::TimerID> first_timer_, tick_timer_, cron_timer_;
  platform::Time cron_target_;

  // Notification state; touched only by the poller's own task.
  std::string lastSig_;
  NotificationID lastNotifyID_ = 0;
  std::set<std::string> lastKeys_;
  std::string lastOSSig_;
  NotificationID lastOSNotifyID_ = 0;
  // The cron text last logged as never matching; touched only by the poller's own task.
  std::optional<std::string> never_logged_;
  // Set when the other daemon missed a deadline in the current check: its remaining calls
  // are left out of that check, so that one hung daemon costs one deadline per check.
  // Touched only by the poller's own task.
  bool remote_late_ = false;
  void noteRemote(const platform::Error& err);
};

// Builds a poller; a cron text that does not parse fails with "parse cron %q: %w".
// clock: absent for the system clock.
platform::Result<std::shared_ptr<Poller>> New(PollerConfig cfg,
                                              std::shared_ptr<Clock> clock = nullptr);

}  // namespace vendaro::poller
