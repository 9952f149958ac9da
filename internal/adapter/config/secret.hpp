// Secret files: "secrets/<name>" beside the scope's settings file, holding the secret's
// bytes, mode 0600 in a 0700 directory. Secrets never appear in error texts or logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/adapter/config/paths.hpp"

namespace vendaro::config {

// The most a secret file may hold: a token or a password, never a file's worth. LoadSecret
// reads no more, and SaveSecret stores no more.
inline constexpr std::size_t kSecretLimit = 64 * 1024;

// The secret, or the empty text when its file does not exist. A line end at the end of the
// file is dropped; a secret holding any other control character is refused (it would end
// up in an HTTP header).
platform::Result<std::string> LoadSecret(const api::Scope& scope, std::string_view name,
                                         const Dirs& dirs = {});

// Stores the secret (the same clean-up and refusal as LoadSecret); an empty value removes
// its file, and one over kSecretLimit is refused before anything is written. Missing parents of the
// secrets directory are created with 0755, the secrets directory itself with 0700.
platform::Status SaveSecret(const api::Scope& scope, std::string_view name, std::string_view value,
                            const Dirs& dirs = {});

// Removes the "<file>.tmp" a save of the secret left when the daemon ended during it.
platform::Status RemoveSecretLeftover(const api::Scope& scope, std::string_view name,
                                      const Dirs& dirs = {});

}  // namespace vendaro::config
