/*
 * Finds licence refusals in nix's output with RE2 patterns and turns a failed command's error into
 * a LicenseAcceptanceError naming the packages. parseLicenseError prefers the attribute names from
 * accept lines. It uses the quoted package names, with versions stripped, only when there are
 * none. The Android SDK pattern adds its own name either way, and a std::set sorts the result and
 * removes duplicates.
 */
#include "internal/adapter/nix/license_error.hpp"

#include <re2/re2.h>

#include <set>

#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::nix {

namespace {

// Output that never mentions acceptLicense yields no names from the accept-line or quoted-package
// patterns.
const RE2& gatePattern() {
  static const RE2 re("(?m)acceptLicense");
  return re;
}
const RE2& acceptLinePattern() {
  static const RE2 re(R"((?m)^\s*([A-Za-z0-9_][A-Za-z0-9_\-]*)\.acceptLicense\s*=\s*true)");
  return re;
}
const RE2& quotedPackagePattern() {
  static const RE2 re(R"(package '([A-Za-z0-9_][A-Za-z0-9_\-]*))");
  return re;
}
const RE2& androidPattern() {
  static const RE2 re(R"(android_sdk\.accept_license|NIXPKGS_ACCEPT_ANDROID_SDK_LICENSE)");
  return re;
}

// The first group of every match, in order. Matching runs over the whole text, so "^" holds
// only at real line starts.
std::vector<std::string> allGroups(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  re2::StringPiece m[2];
  // Matching from pos inside the whole text keeps "^" true only at real line starts. An empty
  // match moves pos on by one, so the loop always ends.
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, m, 2)) {
    out.emplace_back(m[1].data(), m[1].size());
    const std::size_t end = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string> parseLicenseError(std::string_view output) {
  std::set<std::string> names;
  const re2::StringPiece text(output.data(), output.size());
  if (RE2::PartialMatch(text, gatePattern())) {
    for (auto& n : allGroups(acceptLinePattern(), output)) names.insert(std::move(n));
    // Quoted names are only a fallback. With both "foo.acceptLicense = true;" and "package
    // 'bar-1.0'" present, the result is just foo.
    if (names.empty()) {
      for (const auto& n : allGroups(quotedPackagePattern(), output)) {
        names.insert(stripVersionSuffix(n));
      }
    }
  }
  if (RE2::PartialMatch(text, androidPattern())) names.insert("android_sdk");
  return {names.begin(), names.end()};
}

std::string stripVersionSuffix(std::string_view name) {
  auto parts = platform::Split(name, "-");
  // "foo-1.2-3" splits into foo, 1.2 and 3; both digit parts go, leaving "foo". At least one part
  // always stays, so "1.0" is kept.
  while (parts.size() > 1 && (parts.back().empty() || isDigit(parts.back().front()))) {
    parts.pop_back();
  }
  return platform::Join(parts, "-");
}

std::optional<platform::Error> wrapIfLicense(const std::optional<platform::Error>& failure,
                                             std::string_view output) {
  if (!failure) return std::nullopt;
  auto names = parseLicenseError(output);
  // With no names found, the original failure is passed on unchanged.
  if (names.empty()) return failure;
  return api::ToError(api::LicenseAcceptanceError{"nix", std::move(names)});
}

}  // namespace vendaro::nix
