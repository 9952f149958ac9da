// The machine's load average, printed beside the figures of a benchmark: they only mean
// something on a quiet machine.
#pragma once

#include <cstdio>
#include <string>

namespace vendaro::bench {

// The 1, 5 and 15 minute load averages from /proc/loadavg.
inline std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  double one = 0, five = 0, fifteen = 0;
  const bool read = std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3;
  std::fclose(f);
  if (!read) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

}  // namespace vendaro::bench
