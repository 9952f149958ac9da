// Snap names as they may go into a request path.
#include <algorithm>

#include "internal/adapter/snap/snap.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::snap {

namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool validBaseName(std::string_view name) {
  // Length is counted in bytes. Any byte outside a-z, 0-9 and '-' is rejected by the loop below
  // anyway.
  if (name.empty() || name.size() > 40) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string_view::npos) return false;
  bool letter = false;
  for (char c : name) {
    if (c != '-' && !lowerOrDigit(c)) return false;
    letter = letter || (c >= 'a' && c <= 'z');
  }
  // A name made only of digits and hyphens, such as "1-2", passes every other check but fails here
  // because no letter was seen.
  return letter;
}

bool validInstanceKey(std::string_view key) {
  return !key.empty() && key.size() <= 10 && std::all_of(key.begin(), key.end(), lowerOrDigit);
}

}  // namespace

bool validSnapName(std::string_view name) {
  // Only the first underscore splits the name. A second one lands in the instance key, where
  // lowerOrDigit rejects it, so "a_b_c" is invalid.
  const auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return validBaseName(name);
  return validBaseName(name.substr(0, underscore)) && validInstanceKey(name.substr(underscore + 1));
}

platform::Result<std::string> snapPath(const std::string& name) {
  if (!validSnapName(name)) {
    // The message includes the quoted name, and the shared error stays attached as the cause so
    // callers can still match it.
    const auto& shared = api::ErrPackageNotFound();
    return platform::Fail(platform::WrapText(
        fmt::format("{}: invalid snap name {}", shared.What(), platform::QuoteCut(name)), shared));
  }
  return "/v2/snaps/" + platform::http::EscapePathSegment(name);
}

}  // namespace vendaro::snap
