// Cron schedules and their next times. Property: each next time lies strictly after the time
// it was asked for, so a run of them is strictly increasing, and asking again from just before
// a next time finds that same time.
#include "internal/platform/cron.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace vendaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  auto schedule = platform::ParseCron(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schedule) return 0;
  // An ordinary day, the night Europe's clocks go forward, and near the end of the century.
  for (int64_t start : {1704067200LL, 1774744200LL, 4102358400LL}) {
    platform::Time t = platform::Time::FromUnix(start);
    for (int i = 0; i < 8; ++i) {
      auto next = schedule->Next(t);
      if (!next) break;
      if (!(*next > t)) std::abort();
      auto again = schedule->Next(next->Add(-std::chrono::seconds(1)));
      if (!again || !(*again == *next)) std::abort();
      t = *next;
    }
  }
  return 0;
}
