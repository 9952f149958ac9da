// An OperationEmitter that records every signal in order and lets a test wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/port/emitter.hpp"
#include "internal/testkit/gate.hpp"

namespace vendaro::testkit {

struct Signal {
  enum class Kind { kProgress, kCompleted, kLicenseRequired, kUpdatesAvailable };
  Kind kind = Kind::kProgress;
  std::string id;
  double progress = 0;                // kProgress
  std::string status;                 // kProgress
  bool success = false;               // kCompleted
  std::string error;                  // kCompleted
  std::string backend;                // kLicenseRequired
  std::vector<std::string> packages;  // kLicenseRequired
  uint32_t count = 0;                 // kUpdatesAvailable
};

class RecordingEmitter : public port::OperationEmitter {
 public:
  void EmitCompleted(const std::string& id, bool success, const std::string& error) override;
  void EmitLicenseRequired(const std::string& id, const api::Backend& backend,
                           const std::optional<std::vector<std::string>>& packages) override;
  void EmitProgress(const std::string& id, double progress, const std::string& status) override;
  void EmitUpdatesAvailable(uint32_t count) override;

  std::vector<Signal> Signals() const;
  // The signals sent under one operation id, in order.
  std::vector<Signal> SignalsFor(const std::string& id) const;
  // Waits (at most the bound) for the OperationCompleted of id.
  std::optional<Signal> WaitCompleted(const std::string& id,
                                      std::chrono::steady_clock::duration bound = kBound) const;
  // Waits (at most the bound) until pred holds for the signals sent so far.
  bool WaitUntil(const std::function<bool(const std::vector<Signal>&)>& pred,
                 std::chrono::steady_clock::duration bound = kBound) const;

 private:
  void Add(Signal s);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Signal> signals_;
};

}  // namespace vendaro::testkit
