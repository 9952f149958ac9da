// Running a step when a scope ends, however it ends (return, early return or exception).
#pragma once

#include <utility>

namespace vendaro::platform {

// Runs fn once when the scope ends: OnExit undo{[&] { ... }};
template <class F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace vendaro::platform
