#include <atomic>
#include <memory>

#include "internal/adapter/tmpsweep/tmpsweep.hpp"
#include "internal/platform/pool.hpp"
#include "internal/platform/timer.hpp"

namespace vendaro::tmpsweep {
namespace {

using platform::TimerQueue;

// The sweeping task: a tick on the timer thread every interval until the context ends.
// A tick only probes and hands the sweep to a task of its own, so the timer thread is never
// held up; a tick that finds the previous sweep still running is skipped like a busy one.
struct Ticker : std::enable_shared_from_this<Ticker> {
  platform::Context ctx;
  std::shared_ptr<platform::Logger> logger;
  BusyProbe busy;
  Options opts;
  std::atomic<bool> sweeping = false;

  Ticker(platform::Context c, std::shared_ptr<platform::Logger> l, BusyProbe b, Options o)
      : ctx(std::move(c)), logger(std::move(l)), busy(std::move(b)), opts(std::move(o)) {}

  void Arm(TimerQueue::Clock::time_point when) {
    TimerQueue::Default().At(when, [self = shared_from_this(), when] { self->Tick(when); });
  }

  void Tick(TimerQueue::Clock::time_point when) {
    if (ctx.Done()) return;  // the ticker stops; nothing holds this task any more
    Arm(when + std::chrono::duration_cast<TimerQueue::Clock::duration>(opts.interval));
    if (busy && busy()) return;
    if (sweeping.exchange(true)) return;
    auto queued = platform::TaskPool::Default().Submit([self = shared_from_this()] {
      try {
        Sweep(self->logger, self->opts);
      } catch (...) {
        // A sweep never takes the daemon down.
      }
      self->sweeping = false;
    });
    if (!queued) sweeping = false;
  }
};

}  // namespace

void Start(const platform::Context& ctx, std::shared_ptr<platform::Logger> logger, BusyProbe busy,
           Options opts) {
  Sweep(logger, opts);
  auto ticker = std::make_shared<Ticker>(ctx, std::move(logger), std::move(busy), std::move(opts));
  ticker->Arm(TimerQueue::Clock::now() +
              std::chrono::duration_cast<TimerQueue::Clock::duration>(ticker->opts.interval));
}

}  // namespace vendaro::tmpsweep
