// Checking a downloaded or cached artifact: its Ed25519 signature over the file as it was
// published (compressed), then its gzip stream, bounded in size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vendaro::vendaromap {

inline constexpr int64_t kMaxDecompressedBytes = 268435456;  // 256 MiB

// Standard Base64 (RFC 4648 alphabet, padded); line ends inside the text are skipped.
// Nothing when the text is not Base64.
std::optional<std::string> decodeBase64(std::string_view text);

// The 32 raw bytes of an Ed25519 public key given as Base64 text.
platform::Result<std::string> decodePublicKey(std::string_view text);

// The decompressed content of artifact when signature (Base64 text, white space around it
// ignored) is a valid Ed25519 signature of artifact's bytes under pub_key (32 raw bytes):
// "artifact signature malformed", "artifact signature verification failed",
// "artifact decompress: %w", "artifact exceeds %d bytes decompressed".
platform::Result<std::string> verified(std::string_view artifact, std::string_view signature,
                                       const std::string& pub_key,
                                       int64_t max_decompressed = kMaxDecompressedBytes);

}  // namespace vendaro::vendaromap
