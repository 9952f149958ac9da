// The catalog map's artifacts as the map accepts them: signed (with a key made for this run,
// handed to the verifier as the map hands it its configured key), gunzipped within the size
// bound, then decoded as a mappings and as an appinfo document. An input that is already gzip
// is signed as it is; any other input is compressed first so that the decoders see it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/adapter/vendaromap/schema.hpp"
#include "internal/adapter/vendaromap/test_support.hpp"
#include "internal/adapter/vendaromap/verify.hpp"

using namespace vendaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vendaromap::testing::KeyPair key;
  static const std::string public_key = [] {
    auto raw = vendaromap::decodePublicKey(key.PublicBase64());
    if (!raw) std::abort();
    return *raw;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string artifact = gzip ? input : vendaromap::testing::GzipMember(input);
  auto content = vendaromap::verified(artifact, key.Sign(artifact), public_key, 1 << 22);
  if (!content) {
    // Compressed here, so it must come through whole.
    if (!gzip) std::abort();
    return 0;
  }
  if (!gzip && *content != input) std::abort();
  if (auto idx = vendaromap::parseArtifact(*content)) {
    for (const auto& [ref, id] : idx->byRef) (void)vendaromap::leafKey(ref);
  }
  (void)vendaromap::parseAppinfo(*content);
  return 0;
}
