/*
 * Turns each emitted operation event into a Signal and appends it under one mutex, in arrival
 * order, waking all waiters. Signals and SignalsFor return copies of the list. WaitCompleted and
 * WaitUntil block on the condition variable until a predicate over the list holds or the scaled
 * bound passes.
 */
#include "internal/testkit/recording_emitter.hpp"

namespace vendaro::testkit {

void RecordingEmitter::Add(Signal s) {
  std::lock_guard lock(mu_);
  signals_.push_back(std::move(s));
  cv_.notify_all();
}

void RecordingEmitter::EmitCompleted(const std::string& id, bool success,
                                     const std::string& error) {
  Signal s;
  s.kind = Signal::Kind::kCompleted;
  s.id = id;
  s.success = success;
  s.error = error;
  Add(std::move(s));
}

void RecordingEmitter::EmitLicenseRequired(
    const std::string& id, const api::Backend& backend,
    const std::optional<std::vector<std::string>>& packages) {
  Signal s;
  s.kind = Signal::Kind::kLicenseRequired;
  s.id = id;
  s.backend = backend;
  // An absent package list is stored as an empty one, so a test cannot tell the two apart.
  s.packages = packages.value_or(std::vector<std::string>{});
  Add(std::move(s));
}

void RecordingEmitter::EmitProgress(const std::string& id, double progress,
                                    const std::string& status) {
  Signal s;
  s.kind = Signal::Kind::kProgress;
  s.id = id;
  s.progress = progress;
  s.status = status;
  Add(std::move(s));
}

void RecordingEmitter::EmitUpdatesAvailable(uint32_t count) {
  Signal s;
  s.kind = Signal::Kind::kUpdatesAvailable;
  // An update count belongs to no operation, so it carries the empty id, and SignalsFor("") picks
  // it up.
  s.id = "";
  s.count = count;
  Add(std::move(s));
}

std::vector<Signal> RecordingEmitter::Signals() const {
  std::lock_guard lock(mu_);
  return signals_;
}

std::vector<Signal> RecordingEmitter::SignalsFor(const std::string& id) const {
  std::vector<Signal> out;
  std::lock_guard lock(mu_);
  for (const auto& s : signals_) {
    if (s.id == id) out.push_back(s);
  }
  return out;
}

std::optional<Signal> RecordingEmitter::WaitCompleted(
    const std::string& id, std::chrono::steady_clock::duration bound) const {
  std::optional<Signal> found;
  // The predicate keeps the first completion of id in found. If the bound passes first, found
  // stays empty and the caller gets nullopt.
  WaitUntil(
      [&](const std::vector<Signal>& signals) {
        for (const auto& s : signals) {
          if (s.kind == Signal::Kind::kCompleted && s.id == id) {
            found = s;
            return true;
          }
        }
        return false;
      },
      bound);
  return found;
}

bool RecordingEmitter::WaitUntil(const std::function<bool(const std::vector<Signal>&)>& pred,
                                 std::chrono::steady_clock::duration bound) const {
  std::unique_lock lock(mu_);
  // pred runs with the non-recursive mutex held on every wake, so calling Signals or SignalsFor
  // from it would deadlock.
  return cv_.wait_for(lock, Bound(bound), [&] { return pred(signals_); });
}

}  // namespace vendaro::testkit
