// Following an asynchronous snapd change to its end, and aborting it when the caller gives up.
#include "internal/adapter/snap/client.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::snap {

using platform::Context;
using platform::Fail;
using platform::Status;

double changeFraction(const change& c) {
  int64_t done = 0;
  int64_t total = 0;
  for (const auto& t : c.tasks) {
    done += t.progress.done;
    total += t.progress.total;
  }
  if (total == 0) return 0;
  return static_cast<double>(done) / static_cast<double>(total);
}

std::string changeLabel(const change& c) {
  for (const auto& t : c.tasks) {
    if (t.status == "Doing") return t.progress.label.empty() ? t.summary : t.progress.label;
  }
  return c.summary;
}

void client::abort(const std::string& id) const {
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), options_.abort_limit);
  (void)doRequest(ctx, "POST", "/v2/changes/" + id, {}, platform::Json{{"action", "abort"}});
  cancel();
}

Status client::waitChange(const Context& ctx, const std::string& id,
                          const progressFunc& progress) const {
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
      if (!c.err.empty()) return Fail(c.err);
      return Fail(fmt::format("{}: {}", platform::ToLower(c.status), c.summary));
    }

    if (!ctx.Sleep(options_.change_tick)) {
      abort(id);
      return Fail(*ctx.Err());
    }
  }
}

}  // namespace vendaro::snap
