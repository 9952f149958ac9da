/*
 * Turns a caught exception into an error value, keeping a std::exception's message and a fixed
 * text otherwise.
 */
#include "internal/core/service/guard.hpp"

#include <stdexcept>

namespace vendaro::service {

platform::Error ExceptionError(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return platform::Errorf("unexpected exception: {}", e.what());
  } catch (...) {
    return platform::Error("unexpected exception");
  }
}

}  // namespace vendaro::service
