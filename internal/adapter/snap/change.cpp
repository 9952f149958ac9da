// Following an asynchronous snapd change to its end, and aborting it when the caller gives up.
#include <algorithm>
#include <chrono>

#include "internal/adapter/snap/client.hpp"
#include "internal/platform/strings.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::snap {

using platform::Context;
using platform::Fail;
using platform::Status;

double changeFraction(const change& c) {
  // Summed as floating point: the counts are snapd's 64-bit numbers, and a few large ones
  // would overflow an integer sum.
  double done = 0;
  double total = 0;
  for (const auto& t : c.tasks) {
    done += static_cast<double>(t.progress.done);
    total += static_cast<double>(t.progress.total);
  }
  if (total <= 0) return 0;
  return std::clamp(done / total, 0.0, 1.0);
}

std::string changeLabel(const change& c) {
  for (const auto& t : c.tasks) {
    if (t.status == "Doing") {
      return snapdText(t.progress.label.empty() ? t.summary : t.progress.label);
    }
  }
  return snapdText(c.summary);
}

void client::abort(const std::string& id) const {
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), options_.abort_limit);
  (void)doRequest(ctx, "POST", "/v2/changes/" + id, {}, platform::Json{{"action", "abort"}});
  cancel();
}

namespace {

// What a reading of a running change shows; two equal texts mean nothing moved in between.
std::string readingOf(const change& c) {
  std::string out = c.status;
  for (const auto& t : c.tasks) {
    out += fmt::format("\n{} {} {}/{} {}", t.status, t.summary, t.progress.done, t.progress.total,
                       t.progress.label);
  }
  return out;
}

}  // namespace

Status client::waitChange(const Context& ctx, const std::string& id,
                          const progressFunc& progress) const {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto moved_at = started;
  std::string last_reading;
  while (true) {
    change c;
    if (auto st = get(ctx, "/v2/changes/" + id, {}, c); !st) {
      if (auto err = ctx.Err()) {
        abort(id);
        return Fail(*err);
      }
      return st;
    }
    // Reported before the status is looked at, so the last reading counts too.
    if (progress) progress(changeLabel(c), changeFraction(c));

    if (c.status == "Done" || c.status == "Wait") return platform::Ok();
    if (c.status == "Hold" || c.status == "Abort" || c.status == "Error" || c.status == "Undone") {
      if (!c.err.empty()) return Fail(snapdText(c.err));
      return Fail(fmt::format("{}: {}", platform::ToLower(c.status), snapdText(c.summary)));
    }

    // snapd decides when a change ends, but a change that never moves or never ends would
    // hold its operation for good.
    const auto now = Clock::now();
    if (std::string reading = readingOf(c); reading != last_reading) {
      last_reading = std::move(reading);
      moved_at = now;
    } else if (now - moved_at >= options_.change_stall) {
      abort(id);
      return Fail(fmt::format("snap change {}: no progress for {}", platform::QuoteCut(id),
                              platform::FormatDuration(options_.change_stall)));
    }
    if (now - started >= options_.change_limit) {
      abort(id);
      return Fail(fmt::format("snap change {}: still running after {}", platform::QuoteCut(id),
                              platform::FormatDuration(options_.change_limit)));
    }

    if (!ctx.Sleep(options_.change_tick)) {
      abort(id);
      return Fail(*ctx.Err());
    }
  }
}

}  // namespace vendaro::snap
