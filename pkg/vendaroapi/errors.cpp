/*
 * Defines the shared error values and builds the errors that wrap them. Each value is a
 * function-local static, so every call returns one object and platform::Is matches it by identity,
 * not by text.
 */
#include "pkg/vendaroapi/errors.hpp"

#include "internal/platform/strings.hpp"

namespace vendaro::api {

using platform::Error;

const Error& ErrPackageNotFound() {
  static const Error e("package not found");
  return e;
}

// Passing the shared value as the cause keeps it findable with platform::Is.
Error PackageNotFound(std::string_view id) {
  return platform::WrapText(ErrPackageNotFound().What() + ": " + platform::QuoteCut(id),
                            ErrPackageNotFound());
}

const Error& ErrBackendUnavailable() {
  static const Error e("backend unavailable");
  return e;
}

const Error& ErrPackageAlreadyInstalled() {
  static const Error e("package already installed");
  return e;
}

const Error& ErrPermissionDenied() {
  static const Error e("permission denied");
  return e;
}

const Error& ErrOSManagerUnavailable() {
  static const Error e("os manager unavailable");
  return e;
}

const Error& ErrNoRollbackDeployment() {
  static const Error e("no rollback deployment available");
  return e;
}

const Error& ErrOSOperationInProgress() {
  static const Error e("an os operation is already in progress");
  return e;
}

std::string LicenseAcceptanceError::Error() const {
  return Backend + ": license acceptance required for: " + platform::Join(Packages, ", ");
}

platform::Error ToError(LicenseAcceptanceError e) {
  // Taken before the move, because argument evaluation order is unspecified and e could otherwise
  // be read after being moved from.
  std::string text = e.Error();
  return platform::Error::WithPayload(std::move(text), std::move(e));
}

}  // namespace vendaro::api
