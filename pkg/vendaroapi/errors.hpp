// The shared error values and the licence-acceptance error. Callers test for them through
// any number of wrappings with platform::Is and platform::As.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::api {

const platform::Error& ErrPackageNotFound();          // "package not found"
const platform::Error& ErrBackendUnavailable();       // "backend unavailable"
const platform::Error& ErrPackageAlreadyInstalled();  // "package already installed"
const platform::Error& ErrPermissionDenied();         // "permission denied"
const platform::Error& ErrOSManagerUnavailable();     // "os manager unavailable"
const platform::Error& ErrNoRollbackDeployment();     // "no rollback deployment available"
const platform::Error& ErrOSOperationInProgress();    // "an os operation is already in progress"

// "package not found: %q" with the id a caller asked for, quoted and cut short (QuoteCut);
// platform::Is finds ErrPackageNotFound in it.
platform::Error PackageNotFound(std::string_view id);

// Packages whose licences must be accepted before they can be installed or updated.
// Carried as the payload of a platform::Error (see ToError); find it with
// platform::As<LicenseAcceptanceError>(err).
struct LicenseAcceptanceError {
  api::Backend Backend;
  std::vector<std::string> Packages;

  // "nix: license acceptance required for: a, b"
  std::string Error() const;
};

// A fresh error with e's text, carrying e as its payload.
platform::Error ToError(LicenseAcceptanceError e);

}  // namespace vendaro::api
