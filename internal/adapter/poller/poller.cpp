/*
 * Runs the periodic update check. One loop thread waits on a condition variable for flags set by
 * clock timers (first check, interval tick, cron time) or by Apply, then runs the matching step.
 * Settings live under mu_ and are read as snapshots; timers and wake flags live under wake_mu_,
 * and every disarm bumps gen_ so callbacks from older timers do nothing. A check refreshes,
 * collects local and remote updates, notifies only when the set gains new keys, and auto-applies
 * on ticks or at cron times. OS status is checked locally or, otherwise, relayed from a remote
 * daemon as a notification.
 */
#include "internal/adapter/poller/poller.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include "internal/adapter/poller/schedule.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::poller {

using platform::Attr;
using platform::Context;
using platform::Duration;
using platform::Time;

namespace {

constexpr Duration kFirstCheck = std::chrono::seconds(30);
// Cron timers wake at least this often to compare the wall clock with their target, so that
// a suspended machine or a wall-clock change does not push a cron time far out.
constexpr Duration kCronRecheck = std::chrono::hours(1);

// A check that throws must not end the poller's task: the failure is logged and the loop
// goes on to the next check.
template <class F>
void Guarded(platform::Logger& logger, const api::Scope& scope, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logger.Warn("poller check failed", {Attr("scope", scope), Attr("error", e.what())});
  } catch (...) {
    logger.Warn("poller check failed", {Attr("scope", scope), Attr("error", "unknown exception")});
  }
}

}  // namespace

// Fails only when cfg.Cron does not parse; a null logger or clock falls back to the defaults. The
// poller is owned by a shared_ptr from the start because its timer callbacks use weak_from_this.
platform::Result<std::shared_ptr<Poller>> New(PollerConfig cfg, std::shared_ptr<Clock> clock) {
  auto cron = CronOf(cfg.Cron);
  if (!cron) return platform::Fail(cron.error());
  std::shared_ptr<Poller> p(new Poller());
  p->checker_ = std::move(cfg.Checker);
  p->remote_ = std::move(cfg.Remote);
  p->os_ = std::move(cfg.OS);
  p->remoteOS_ = std::move(cfg.RemoteOS);
  p->notifier_ = std::move(cfg.Notifier);
  p->busy_ = std::move(cfg.Busy);
  p->remoteBusy_ = std::move(cfg.RemoteBusy);
  p->scope_ = std::move(cfg.Scope);
  p->logger_ = cfg.Logger ? std::move(cfg.Logger) : platform::Logger::Default();
  p->clock_ = clock ? std::move(clock) : SystemClock();
  p->notifierLimit_ = cfg.NotifierLimit;
  p->interval_ = cfg.Interval;
  p->autoUpdate_ = cfg.AutoUpdate;
  p->cronSched_ = std::move(*cron);
  p->cronText_ = cfg.Cron;
  p->osCheck_ = cfg.OSCheck;
  p->osAuto_ = cfg.OSAuto;
  return p;
}

// Parses the cron text before taking the lock, so a bad schedule leaves every setting unchanged.
// The loop sees reload_ on its next wait and re-arms from a fresh snapshot.
platform::Status Poller::Apply(const api::DaemonSettings& settings) {
  auto cron = CronOf(settings.Updates.Cron);
  if (!cron) return platform::Fail(cron.error());
  const Duration interval = IntervalOf(settings.Poller.Interval);
  {
    std::lock_guard lock(mu_);
    interval_ = interval;
    autoUpdate_ = settings.Updates.Auto;
    cronSched_ = std::move(*cron);
    cronText_ = settings.Updates.Cron;
    osCheck_ = settings.OS.Check;
    osAuto_ = settings.OS.Auto;
  }
  // mu_ is released before wake_mu_ is taken, so this path never holds both.
  std::lock_guard lock(wake_mu_);
  reload_ = true;  // one pending reload covers any number of changes
  wake_.notify_all();
  return platform::Ok();
}

// A copy taken under mu_ gives each step one consistent set of settings while Apply may run.
Poller::Snapshot Poller::snapshot() {
  std::lock_guard lock(mu_);
  return Snapshot{interval_, autoUpdate_, cronSched_, cronText_};
}

std::pair<bool, bool> Poller::osSnapshot() {
  std::lock_guard lock(mu_);
  return {osCheck_, osAuto_};
}

// --- the loop ---------------------------------------------------------------------------

void Poller::Run(const Context& ctx) {
  // A daemon that shuts down while this thread is only being started sees no poller start.
  if (ctx.Done()) return;
  const Snapshot first = snapshot();
  // An interval of zero or less means disabled: no first check, only a wait for a settings change.
  if (first.interval > Duration(0)) {
    logger_->Info("poller starting",
                  {Attr("scope", scope_), Attr("interval", first.interval),
                   Attr("auto_update", first.autoUpdate), Attr("cron", first.cronSched.has_value()),
                   Attr("remote_aggregation", remote_ != nullptr)});
    armFirst();
    // Any wake ends this wait, so a settings change during the first kFirstCheck runs the first
    // check early.
    const Event e = wait(ctx, true);
    disarm();
    if (e == kDone) return;
    // periodic is false, so this first check never auto-applies.
    Guarded(*logger_, scope_, [&] { tick(ctx, false); });
    arm();
  } else {
    logger_->Info("poller disabled", {Attr("scope", scope_)});
    // Nothing is armed here, so only a settings change or ctx's end can wake this wait.
    if (wait(ctx, true) == kDone) return;
    arm();
    // Logged once the new schedule is armed, so that the record says it is in force.
    logger_->Info("poller reloading settings", {Attr("scope", scope_)});
  }
  for (;;) {
    switch (wait(ctx, false)) {
      case kDone:
        disarm();
        return;
      case kCron: {
        // applyCron applies only when auto-update is on; the cron timer is re-armed either way.
        Guarded(*logger_, scope_, [&] { applyCron(ctx); });
        const Snapshot s = snapshot();
        if (s.cronSched) {
          std::unique_lock lock(wake_mu_);
          // Re-arming from the later of now and the last target keeps one cron time from firing
          // twice: with target 03:00 and the wall clock stepped back to 02:59, the next time is
          // sought after 03:00.
          const Time after = std::max(clock_->Now(), cron_target_);
          // armCron writes cron_target_ and cron_timer_, so it runs under wake_mu_; the warning is
          // logged after unlocking.
          const bool armed = armCron(*s.cronSched, after);
          lock.unlock();
          noteCronArmed(armed, s.cronText);
        }
        break;
      }
      case kTick:
        Guarded(*logger_, scope_, [&] { tick(ctx, true); });
        break;
      case kReload:
        // arm cancels every timer and restarts from the new snapshot, so the interval tick begins
        // a full new period.
        arm();
        logger_->Info("poller reloading settings", {Attr("scope", scope_)});
        break;
      case kFirst:
      case kNone:
        break;
    }
  }
}

// Returns when a flag is set or ctx's stop token is requested, then takes one flag in order: stop,
// first check, cron, reload, tick. Only that flag is cleared; any other stays set for the next
// call.
Poller::Event Poller::wait(const Context& ctx, bool first_phase) {
  std::unique_lock lock(wake_mu_);
  const std::stop_token stop = ctx.StopToken();
  wake_.wait(lock, stop, [&] {
    return reload_ || cron_fired_ || tick_fired_ || (first_phase && first_fired_);
  });
  if (stop.stop_requested()) return kDone;
  if (first_phase && first_fired_) {
    first_fired_ = false;
    return kFirst;
  }
  if (cron_fired_) {
    cron_fired_ = false;
    return kCron;
  }
  // A settings change goes before a due tick: with a check that lasts longer than the period
  // a tick is always due, and the change would never be taken.
  if (reload_) {
    reload_ = false;
    return kReload;
  }
  // Reaching here means tick_fired_ made the predicate true, since no earlier flag was set.
  tick_fired_ = false;
  return kTick;
}

// Caller holds wake_mu_. Bumping gen_ makes a callback that already fired but still waits for the
// lock return without effect, which Cancel cannot prevent.
void Poller::disarmLocked() {
  ++gen_;
  for (auto* timer : {&first_timer_, &tick_timer_, &cron_timer_}) {
    if (*timer) clock_->Cancel(**timer);
    timer->reset();
  }
  first_fired_ = cron_fired_ = tick_fired_ = false;
}

void Poller::disarm() {
  std::lock_guard lock(wake_mu_);
  disarmLocked();
}

void Poller::armFirst() {
  std::lock_guard lock(wake_mu_);
  disarmLocked();
  const uint64_t gen = gen_;
  std::weak_ptr<Poller> weak = weak_from_this();
  // The callback holds only a weak pointer, so a pending timer does not keep the poller alive, and
  // it acts only if its generation is still current.
  first_timer_ = clock_->After(kFirstCheck, [weak, gen] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->wake_mu_);
    if (self->gen_ != gen) return;
    self->first_timer_.reset();
    self->first_fired_ = true;
    self->wake_.notify_all();
  });
}

void Poller::arm() {
  const Snapshot s = snapshot();
  std::unique_lock lock(wake_mu_);
  disarmLocked();
  if (s.interval > Duration(0)) scheduleTicker(gen_, s.interval);
  bool armed = true;
  if (s.cronSched) armed = armCron(*s.cronSched, clock_->Now());
  lock.unlock();
  noteCronArmed(armed, s.cronText);
}

// Called with wake_mu_ held, both from arm and from the callback. Each firing schedules the next
// one with the same generation, so the tick is a chain of one-shot timers that any disarm ends.
void Poller::scheduleTicker(uint64_t gen, Duration period) {
  std::weak_ptr<Poller> weak = weak_from_this();
  tick_timer_ = clock_->After(period, [weak, gen, period] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->wake_mu_);
    if (self->gen_ != gen) return;
    self->tick_fired_ = true;  // ticks that fall due during a check collapse into one
    self->wake_.notify_all();
    self->scheduleTicker(gen, period);
  });
}

// Caller holds wake_mu_. Returns false when the schedule has no time after `after`; nothing is
// armed then and cron_target_ keeps its old value.
bool Poller::armCron(const platform::CronSchedule& sched, Time after) {
  const std::optional<Time> next = sched.Next(after);
  if (!next) return false;
  cron_target_ = *next;
  scheduleCron(gen_, *next);
  return true;
}

void Poller::scheduleCron(uint64_t gen, Time target) {
  // The delay is capped at kCronRecheck: a target 30 hours away wakes after 1 hour, finds the
  // clock short, and reschedules for the rest. A past target gives a delay of 0.
  const Duration delay = std::clamp(target.Sub(clock_->Now()), Duration(0), kCronRecheck);
  std::weak_ptr<Poller> weak = weak_from_this();
  cron_timer_ = clock_->After(delay, [weak, gen, target] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->wake_mu_);
    if (self->gen_ != gen) return;
    // Woke before the target (cap reached or clock changed): re-arm with the same target and
    // generation instead of firing.
    if (self->clock_->Now() < target) {
      self->scheduleCron(gen, target);
      return;
    }
    self->cron_timer_.reset();
    self->cron_fired_ = true;
    self->wake_.notify_all();
  });
}

void Poller::noteCronArmed(bool armed, const std::string& cron) {
  if (armed) {
    // Cleared on success, so the same text warns again if it later fails to arm.
    never_logged_.reset();
    return;
  }
  // Once per text: every settings change re-arms, and the schedule has not changed.
  if (never_logged_ == cron) return;
  never_logged_ = cron;
  logger_->Warn("poller cron schedule never matches; no cron timer",
                {Attr("scope", scope_), Attr("cron", cron)});
}

// --- one check --------------------------------------------------------------------------

template <class F>
auto Poller::notifierCall(const Context& ctx, F&& call) const {
  // Each notifier call gets its own notifierLimit_ deadline under ctx; cancel releases the timeout
  // once the call returns.
  auto [bounded, cancel] = platform::WithTimeout(ctx, notifierLimit_);
  auto result = call(bounded);
  cancel();
  return result;
}

void Poller::noteRemote(const platform::Error& err) {
  // remote_late_ is reset at each tick; after the first missed deadline the tick's other remote
  // calls (update list, busy check, OS status) are skipped, so one slow daemon costs at most one
  // timeout per tick. Other errors do not set it.
  if (!remote_late_ && platform::Is(err, platform::ErrDeadlineExceeded())) {
    remote_late_ = true;
    logger_->Debug("poller: system daemon missed its deadline; its other calls are left out",
                   {Attr("scope", scope_)});
  }
}

void Poller::tick(const Context& ctx, bool periodic) {
  remote_late_ = false;
  const Snapshot s = snapshot();
  const bool found = tickPackages(ctx, s.autoUpdate);
  tickOS(ctx);
  // The first check after start never updates anything; with a cron schedule only the cron
  // times do.
  if (periodic && found && s.autoUpdate && !s.cronSched) apply(ctx);
}

// Returns whether any update was found. The notification state lastSig_, lastKeys_ and
// lastNotifyID_ is read and written only here.
bool Poller::tickPackages(const Context& ctx, bool autoUpdate) {
  if (checker_) {
    // A failed refresh is only logged; the check still runs.
    if (auto st = checker_->Refresh(ctx); !st) {
      logger_->Warn("poller refresh failed", {Attr("scope", scope_), Attr("error", st.error())});
    }
  }
  const std::vector<api::UpdateInfo> list = collect(ctx);
  const std::string sig = updatesSignature(list);
  std::set<std::string> keys = updateKeys(list);

  // With nothing to update, any shown notification is closed and the state forgotten, so the next
  // non-empty set notifies again.
  if (list.empty()) {
    logger_->Debug("poller: no updates", {Attr("scope", scope_)});
    if (notifier_ && lastNotifyID_ != 0) {
      auto st =
          notifierCall(ctx, [&](const Context& c) { return notifier_->Close(c, lastNotifyID_); });
      if (!st) {
        logger_->Debug("poller close notification failed", {Attr("error", st.error())});
      }
    }
    lastSig_.clear();
    lastNotifyID_ = 0;
    lastKeys_.clear();
    return false;
  }

  logger_->Info("poller found updates", {Attr("scope", scope_), Attr("count", list.size())});
  // The returns from here up to the signature check leave the state untouched, so lastSig_ still
  // describes the last set notified or seen.
  if (!notifier_) return true;
  if (autoUpdate) {
    logger_->Debug("poller: auto-update on, applying without notifying", {Attr("scope", scope_)});
    return true;
  }
  if (applyBusy(ctx)) {
    logger_->Debug("poller: update in progress, suppressing notification", {Attr("scope", scope_)});
    return true;
  }
  // Equal signatures mean the same packages at the same versions, in any order.
  if (sig == lastSig_) {
    logger_->Debug("poller: update set unchanged, skipping notification", {Attr("scope", scope_)});
    return true;
  }
  // Notifies only when a key is new: after {a,b}, a set {a} skips but records its signature, while
  // {a,c} notifies. A new version of a known package changes the signature but adds no key, so it
  // does not notify.
  if (hasNewKeys(keys)) {
    auto id = notifierCall(ctx, [&](const Context& c) {
      // Passes the previous notification id, 0 when none is shown.
      return notifier_->NotifyUpdates(c, scope_, list, lastNotifyID_);
    });
    if (!id) {
      logger_->Warn("poller notify failed", {Attr("error", id.error())});
      return true;  // state unchanged: the next check tries again
    }
    lastSig_ = sig;
    lastNotifyID_ = *id;
  } else {
    logger_->Debug("poller: only removals since last notify, skipping", {Attr("scope", scope_)});
    lastSig_ = sig;
  }
  lastKeys_ = std::move(keys);
  return true;
}

bool Poller::hasNewKeys(const std::set<std::string>& keys) const {
  // With no keys recorded, any non-empty set counts as new.
  if (lastKeys_.empty()) return !keys.empty();
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& k) { return !lastKeys_.contains(k); });
}

// A local failure is a warning and a remote failure only debug; either way the list holds whatever
// the other source found.
std::vector<api::UpdateInfo> Poller::collect(const Context& ctx) {
  std::vector<api::UpdateInfo> list;
  if (checker_) {
    auto local = checker_->CheckUpdates(ctx);
    if (local) {
      list = std::move(*local);
    } else {
      logger_->Warn("poller local check failed", {Attr("error", local.error())});
    }
  }
  if (remote_ && !remote_late_) {
    auto more = remote_->CheckUpdates(ctx);
    if (more) {
      list.insert(list.end(), std::make_move_iterator(more->begin()),
                  std::make_move_iterator(more->end()));
    } else {
      logger_->Debug("poller remote check failed", {Attr("error", more.error())});
      noteRemote(more.error());
    }
  }
  return list;
}

// The local busy checker is asked first and needs no remote call; a remote error counts as not
// busy.
bool Poller::applyBusy(const Context& ctx) {
  if (busy_ && busy_->UpdateInProgress()) return true;
  if (!remoteBusy_ || remote_late_) return false;
  auto busy = remoteBusy_->UpdateInProgress(ctx);
  if (!busy) {
    noteRemote(busy.error());
    return false;
  }
  return *busy;
}

void Poller::apply(const Context& ctx) {
  // Skips while an update runs, so two update-alls never overlap from here.
  if (busy_ && busy_->UpdateInProgress()) {
    logger_->Debug("poller: auto-update already running, skipping tick", {Attr("scope", scope_)});
    return;
  }
  if (!checker_) return;
  auto op = checker_->ApplyAllUpdates(ctx);
  if (!op) {
    logger_->Warn("poller auto-update failed", {Attr("error", op.error())});
    return;
  }
  logger_->Info("poller auto-update kicked off", {Attr("op", *op)});
}

void Poller::applyCron(const Context& ctx) {
  // With auto-update off a cron time does nothing.
  if (!snapshot().autoUpdate) return;
  logger_->Info("poller cron fired", {Attr("scope", scope_)});
  apply(ctx);
}

// The local OS service is used when present and checking is on; otherwise the remote daemon's
// status becomes a notification, and only when a notifier exists.
void Poller::tickOS(const Context& ctx) {
  const auto [osCheck, osAuto] = osSnapshot();
  if (os_ && osCheck) {
    auto status = os_->CheckUpgrade(ctx);
    if (!status) {
      logger_->Warn("poller os check failed", {Attr("error", status.error())});
      return;
    }
    if (!status->UpdateAvailable) {
      logger_->Debug("poller: os up to date");
      return;
    }
    logger_->Info("poller found os update",
                  {Attr("version", status->AvailableVersion), Attr("auto", osAuto)});
    if (!osAuto) return;
    // Already staged: no further Upgrade call, on this tick or later ones while it stays staged.
    if (status->Staged) {
      logger_->Debug("poller: os update already staged");
      return;
    }
    auto op = os_->Upgrade(ctx);
    if (!op) {
      logger_->Warn("poller os auto-stage failed", {Attr("error", op.error())});
      return;
    }
    logger_->Info("poller staging os update", {Attr("op", *op)});
    return;
  }
  if (remoteOS_ && notifier_ && !remote_late_) {
    auto status = remoteOS_->Status(ctx);
    if (!status) {
      logger_->Debug("poller remote os status failed", {Attr("error", status.error())});
      noteRemote(status.error());
      return;
    }
    notifyOS(ctx, *status);
  }
}

void Poller::notifyOS(const Context& ctx, const api::OSStatus& status) {
  const std::string sig = osSignature(status);
  // An unchanged, non-empty state skips; a failed notify keeps the old signature, so the next tick
  // tries again.
  if (!sig.empty() && sig == lastOSSig_) {
    logger_->Debug("poller: os state unchanged, skipping notification");
    return;
  }
  if (!sig.empty()) {
    auto id = notifierCall(
        ctx, [&](const Context& c) { return notifier_->NotifyOS(c, status, lastOSNotifyID_); });
    if (!id) {
      logger_->Warn("poller os notify failed", {Attr("error", id.error())});
      return;
    }
    lastOSSig_ = sig;
    lastOSNotifyID_ = *id;
    return;
  }
  // An empty signature means nothing to report: close any OS notification and forget it.
  if (lastOSNotifyID_ != 0) {
    auto st =
        notifierCall(ctx, [&](const Context& c) { return notifier_->Close(c, lastOSNotifyID_); });
    if (!st) {
      logger_->Debug("poller close os notification failed", {Attr("error", st.error())});
    }
  }
  lastOSSig_.clear();
  lastOSNotifyID_ = 0;
}

// --- signatures -------------------------------------------------------------------------

std::string Poller::updatesSignature(const std::vector<api::UpdateInfo>& list) {
  // An empty list gives "", matching the cleared lastSig_.
  if (list.empty()) return "";
  std::vector<std::string> lines;
  lines.reserve(list.size());
  for (const auto& u : list)
    lines.push_back(u.Backend + "|" + u.Scope + "|" + u.PackageID + "|" + u.NewVersion);
  // Sorting makes the hash independent of list order; the zero byte after each line keeps
  // boundaries, so lines "ab","c" and "a","bc" hash differently.
  std::sort(lines.begin(), lines.end());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  const unsigned char zero = 0;
  for (const auto& line : lines) {
    EVP_DigestUpdate(md.get(), line.data(), line.size());
    EVP_DigestUpdate(md.get(), &zero, 1);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &n);
  return platform::Hex(digest.data(), n);
}

std::set<std::string> Poller::updateKeys(const std::vector<api::UpdateInfo>& list) {
  std::set<std::string> keys;
  // The same fields without the version, so a version change alone makes no new key; duplicates
  // collapse into one.
  for (const auto& u : list) keys.insert(u.Backend + "|" + u.Scope + "|" + u.PackageID);
  return keys;
}

std::string Poller::osSignature(const api::OSStatus& status) {
  // A staged image takes precedence over an available one; an empty result means there is nothing
  // to show.
  if (status.Staged) return "staged:" + status.Staged->Version + status.Staged->Digest;
  if (status.UpdateAvailable) return "available:" + status.AvailableVersion;
  return "";
}

}  // namespace vendaro::poller
