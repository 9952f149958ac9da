/*
 * Verifies a signed, gzip-compressed artifact with OpenSSL and decodes the Base64 texts it needs.
 * verified first decodes the signature and checks its length, then checks it with Ed25519 over the
 * compressed bytes, and only then inflates them under a size limit. decodePublicKey uses the same
 * strict Base64 decoder for the key.
 */
#include "internal/adapter/vendaromap/verify.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "internal/platform/gzip/gzip.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::vendaromap {

using platform::Fail;
using platform::Result;

namespace {

constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kEd25519SigBytes = 64;

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// A TooLarge error from the inflater becomes a message naming the limit; any other failure is
// wrapped with the "artifact decompress" prefix.
Result<std::string> gunzip(std::string_view data, int64_t limit) {
  auto out = platform::gzip::Inflate(data, limit);
  if (out) return out;
  if (platform::As<platform::gzip::TooLarge>(out.error()) != nullptr) {
    return Fail(platform::Errorf("artifact exceeds {} bytes decompressed", limit));
  }
  return Fail(platform::Wrap("artifact decompress", out.error()));
}

bool ed25519Verify(std::string_view data, const std::string& sig, const std::string& pub_key) {
  // Wrong lengths are refused here, before any key object is built.
  if (pub_key.size() != kEd25519KeyBytes || sig.size() != kEd25519SigBytes) return false;
  // Both OpenSSL objects are owned by unique_ptr, so every return path frees them.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub_key.data()),
                                  pub_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes the message itself.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Pure Ed25519: the message goes in whole, without pre-hashing or a context string.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') in += c;
  }
  // Padding is required, so the text without line ends must come in whole groups of four:
  // "aGVsbG8" (7 characters) is refused.
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // At most two trailing '=' count as padding. Any other '=' fails the alphabet check below, as in
  // "a===" or "aA=B".
  if (!in.empty() && in.back() == '=') {
    ++pad;
    if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  }
  if (!std::all_of(in.begin(), in.end() - static_cast<std::ptrdiff_t>(pad), isBase64Char)) {
    return std::nullopt;
  }
  // Four characters decode to at most three bytes, so this is the largest possible output.
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padded positions as output, so the padding count is subtracted:
  // "aGVsbG8=" gives 6, less 1 pad, 5 bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<std::string> decodePublicKey(std::string_view text) {
  auto key = decodeBase64(text);
  if (!key || key->size() != kEd25519KeyBytes) {
    return Fail("embedded vendaro map public key invalid");
  }
  return *key;
}

Result<std::string> verified(std::string_view artifact, std::string_view signature,
                             const std::string& pub_key, int64_t max_decompressed) {
  // Only the signature text is trimmed; the artifact bytes are checked exactly as given.
  auto sig = decodeBase64(platform::TrimSpace(signature));
  if (!sig || sig->size() != kEd25519SigBytes) return Fail("artifact signature malformed");
  if (!ed25519Verify(artifact, *sig, pub_key)) {
    return Fail("artifact signature verification failed");
  }
  return gunzip(artifact, max_decompressed);
}

}  // namespace vendaro::vendaromap
