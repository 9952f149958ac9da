#include "internal/adapter/nix/config_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::nix {

using platform::Fail;

namespace {

// The managed file is a few lines; anything larger is not ours.
constexpr std::size_t kConfigReadLimit = 1 << 20;

// Letters, digits, "_" and "-": nothing that could leave the attribute name in the file.
bool validAttrName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A name nix reads as a bare attribute name: [A-Za-z_][A-Za-z0-9_'-]* and no keyword.
bool nixIdentifier(std::string_view name) {
  static constexpr std::string_view kKeywords[] = {"assert", "else", "if",  "in",   "inherit",
                                                   "let",    "or",   "rec", "then", "with"};
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0]) && name[0] != '_') return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '\'' && c != '-') return false;
  }
  return std::find(std::begin(kKeywords), std::end(kKeywords), name) == std::end(kKeywords);
}

bool emptyPolicy(const api::NixPolicy& p) {
  return !p.AllowUnfree && !p.AllowBroken && !p.AllowInsecure && p.AcceptLicense.empty();
}

}  // namespace

platform::Result<std::string> ConfigPath(const api::Scope& scope) {
  if (scope == api::kScopeSystem) return std::string("/etc/nixpkgs/config.nix");
  auto base = platform::fs::UserBaseDir("XDG_CONFIG_HOME", ".config");
  if (!base) return Fail(base.error());
  return platform::fs::Join(platform::fs::Join(*base, "nixpkgs"), "config.nix");
}

std::string renderConfig(const api::NixPolicy& policy) {
  std::string out = std::string(kConfigBanner) + "\n{\n";
  if (policy.AllowUnfree) out += "  allowUnfree = true;\n";
  if (policy.AllowBroken) out += "  allowBroken = true;\n";
  for (const auto& entry : policy.AcceptLicense) {
    const std::string_view name = platform::TrimSpace(entry);
    if (!validAttrName(name)) continue;
    if (name == "android_sdk") {
      out += "  android_sdk.accept_license = true;\n";
    } else {
      // "-y" or "7zz" would not parse as a bare name.
      const std::string attr = nixIdentifier(name) ? std::string(name) : nixQuote(name);
      out += fmt::format("  {}.acceptLicense = true;\n", attr);
    }
  }
  out += "}\n";
  return out;
}

platform::Status WriteConfig(const api::Scope& scope, const api::NixPolicy& policy) {
  auto path = ConfigPath(scope);
  if (!path) return Fail(path.error());
  return WriteConfigAt(*path, policy);
}

platform::Status WriteConfigAt(const std::string& path, const api::NixPolicy& policy) {
  // Only a regular file that carries the banner is ours. A link (also a dangling one), any
  // other kind of file, or one that cannot be read is somebody else's and stays as it is.
  const auto unmanaged = [&] {
    return Fail(platform::Errorf(
        "refusing to overwrite unmanaged {}; remove or rename it to let the daemon manage it",
        path));
  };
  struct stat st {};
  const bool present = ::lstat(path.c_str(), &st) == 0;
  // ENOTDIR: a parent is no directory, so nothing is there (creating the parents says why).
  if (!present && errno != ENOENT && errno != ENOTDIR) {
    return Fail(platform::Wrap("read " + path, platform::SysError("lstat", path, errno)));
  }
  if (present) {
    if (!S_ISREG(st.st_mode)) return unmanaged();
    auto existing = platform::fs::ReadFile(path, kConfigReadLimit);
    if (!existing) return Fail(existing.error());
    if (!existing->starts_with(kConfigBanner)) return unmanaged();
  }
  if (emptyPolicy(policy)) {
    if (!present) return platform::Ok();
    return platform::fs::Remove(path);
  }
  // What is written must be read again: by this writer, which takes only kConfigReadLimit.
  if (auto st = api::CheckAcceptLicense(policy.AcceptLicense); !st) {
    return Fail(platform::Wrap("write " + path, st.error()));
  }
  const std::string text = renderConfig(policy);
  if (text.size() > kConfigReadLimit) {
    return Fail(platform::Errorf("write {}: configuration is {} bytes, more than {}", path,
                                 text.size(), kConfigReadLimit));
  }
  if (auto st = platform::fs::MkdirAll(platform::fs::Dir(path), 0755); !st) return st;
  return platform::fs::WriteFileAtomic(path, text, 0644);
}

platform::Status RemoveConfigLeftover(const api::Scope& scope) {
  auto path = ConfigPath(scope);
  if (!path) return Fail(path.error());
  return platform::fs::RemoveStaleTemp(*path);
}

}  // namespace vendaro::nix
