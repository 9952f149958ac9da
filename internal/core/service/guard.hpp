// Task boundaries: an exception thrown by work handed to a task becomes an error value.
#pragma once

#include <exception>
#include <string>

#include "internal/platform/error.hpp"

namespace vendaro::service {

// The error that stands for an exception caught at a task boundary.
platform::Error ExceptionError(std::exception_ptr ex);

// Calls fn, which returns a Result or Status; an exception becomes its error.
template <class F>
auto Guarded(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return platform::Fail(ExceptionError(std::current_exception()));
  }
}

}  // namespace vendaro::service
