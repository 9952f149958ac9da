// Download progress: the share of an announced length, reported once per whole percent.
#pragma once

#include <cstdint>
#include <functional>

namespace vendaro::appimage {

class progressReader {
 public:
  // length: the announced content length (0 or less: nothing is reported); report receives
  // the fraction of the whole install (the share done times 0.85).
  progressReader(int64_t length, std::function<void(double)> report)
      : length_(length), report_(std::move(report)) {}

  // Counts n more bytes read.
  void Count(int64_t n);
  int64_t Read() const { return read_; }

 private:
  int64_t length_;
  std::function<void(double)> report_;
  int64_t read_ = 0;
  int last_ = -1;
};

}  // namespace vendaro::appimage
