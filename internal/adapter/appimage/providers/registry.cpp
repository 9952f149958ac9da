/*
 * Builds the set of update providers and looks one up either by name or by the prefix of embedded
 * update information. Every lookup calls All, which builds new instances from the endpoints in
 * force at that moment. An endpoint change therefore reaches later lookups but not providers
 * already held. Both lookups return the first match in All's order.
 */
#include "internal/adapter/appimage/providers/registry.hpp"

#include "internal/adapter/appimage/providers/ftp.hpp"
#include "internal/adapter/appimage/providers/gitea.hpp"
#include "internal/adapter/appimage/providers/github.hpp"
#include "internal/adapter/appimage/providers/gitlab.hpp"
#include "internal/adapter/appimage/providers/staticfile.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

// The order matters: ForEmbedded returns the first provider whose prefix matches.
std::vector<std::shared_ptr<const UpdateProvider>> All() {
  const Endpoints endpoints = CurrentEndpoints();
  // clang-format off
  return {
      std::make_shared<StaticFile>(),
      std::make_shared<GitHub>(endpoints),
      std::make_shared<GitLab>(endpoints),
      std::make_shared<Codeberg>(endpoints),
      std::make_shared<Forgejo>(endpoints),
      std::make_shared<FTP>(),
      std::make_shared<Zsync>(),
  };
  // clang-format on
}

// The comparison is exact and case-sensitive. An unknown name is quoted in the error, for example
// unknown update provider "GitHub".
platform::Result<std::shared_ptr<const UpdateProvider>> ByName(std::string_view name) {
  for (auto& p : All()) {
    if (p->Name() == name) return p;
  }
  return platform::Fail(platform::Errorf("unknown update provider {}", platform::QuoteCut(name)));
}

// Whitespace around the text is trimmed first. Providers with an empty prefix, such as GitLab, are
// skipped, so they are never chosen this way. nullptr means no provider claims the text.
std::shared_ptr<const UpdateProvider> ForEmbedded(std::string_view info) {
  const std::string_view trimmed = platform::TrimSpace(info);
  for (auto& p : All()) {
    const std::string prefix = p->EmbeddedPrefix();
    if (!prefix.empty() && trimmed.starts_with(prefix)) return p;
  }
  return nullptr;
}

}  // namespace vendaro::appimage::providers
