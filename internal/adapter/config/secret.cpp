/*
 * Loads, stores and cleans up secret files. Each call resolves the path through secretPath first,
 * so a bad name fails before any file access. Clean runs on both load and save, so a stored secret
 * passes the load-time check again. Error texts carry fixed messages and paths, never the secret's
 * bytes.
 */
#include "internal/adapter/config/secret.hpp"

#include "internal/platform/fs/fs.hpp"

namespace vendaro::config {

namespace fs = platform::fs;
using platform::Fail;

namespace {

// The secret without a trailing line end; no other control character is allowed.
platform::Result<std::string> Clean(std::string_view value) {
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  // All trailing "\n" and "\r" are dropped first, so "tok\r\n\n" becomes "tok", while a tab or an
  // escape inside still fails.
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Fail("secret holds a control character");
  }
  return std::string(value);
}

}  // namespace

platform::Result<std::string> LoadSecret(const api::Scope& scope, std::string_view name,
                                         const Dirs& dirs) {
  auto path = secretPath(scope, name, dirs);
  if (!path) return path;
  auto bytes = fs::ReadFile(*path, kSecretLimit);
  if (!bytes) {
    if (platform::IsNotExist(bytes.error())) return std::string();
    return Fail(bytes.error());
  }
  auto secret = Clean(*bytes);
  if (!secret) return Fail(platform::Wrap("read " + *path, secret.error()));
  return secret;
}

platform::Status SaveSecret(const api::Scope& scope, std::string_view name, std::string_view value,
                            const Dirs& dirs) {
  auto path = secretPath(scope, name, dirs);
  if (!path) return Fail(path.error());
  auto secret = Clean(value);
  if (!secret) return Fail(platform::Wrap("write " + *path, secret.error()));
  // The emptiness check runs on the cleaned value, so a value of "\n" alone removes the file.
  if (secret->empty()) return fs::RemoveIfExists(*path);
  // What is stored must load again at the next start.
  if (secret->size() > kSecretLimit) {
    return Fail(platform::Errorf("write {}: secret is {} bytes, more than the {} a secret may hold",
                                 *path, secret->size(), kSecretLimit));
  }
  const std::string secrets_dir = fs::Dir(*path);
  // The settings directory must stay readable for the user daemon; only "secrets" is closed.
  if (auto st = fs::MkdirAll(fs::Dir(secrets_dir), 0755); !st) return st;
  // The 0700 call comes after the parent chain exists, so only the "secrets" level is left for it
  // to create with the closed mode.
  if (auto st = fs::MkdirAll(secrets_dir, 0700); !st) return st;
  return fs::WriteFileAtomic(*path, *secret, 0600);
}

platform::Status RemoveSecretLeftover(const api::Scope& scope, std::string_view name,
                                      const Dirs& dirs) {
  auto path = secretPath(scope, name, dirs);
  if (!path) return Fail(path.error());
  // The same name check as a save applies, so a refused name removes nothing.
  return fs::RemoveStaleTemp(*path);
}

}  // namespace vendaro::config
