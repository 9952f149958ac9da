/*
 * Tests the Base64 decoder, the public key check and verified, using a generated key pair and gzip
 * members from the test support. Each refusal case asserts the exact error text, so changing a
 * message in verify.cpp breaks these tests.
 */
#include "internal/adapter/vendaromap/verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/vendaromap/test_support.hpp"

namespace vendaro::vendaromap {
namespace {

using testing::GzipMember;
using testing::KeyPair;

TEST(Base64Test, StandardAlphabetWithPaddingOnly) {
  EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
  // Line ends anywhere in the text are dropped before the length and alphabet checks.
  EXPECT_EQ(decodeBase64("aGVs\nbG8=\r\n"), "hello");
  EXPECT_EQ(decodeBase64("aGk="), "hi");
  EXPECT_EQ(decodeBase64("aA=="), "h");
  EXPECT_EQ(decodeBase64(""), "");
  // Missing padding, a space, '=' inside the text, the URL-safe alphabet and padding in the wrong
  // place are all refused.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aG=sbG8=", "aGVsbG-_", "a===", "aA=B"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

TEST(PublicKeyTest, MustBeThirtyTwoBytes) {
  EXPECT_TRUE(decodePublicKey(kDefaultPublicKey));
  // 44 characters ending in one '=' decode to 44/4*3-1 = 32 bytes.
  EXPECT_EQ(kDefaultPublicKey.size(), 44u);
  for (const char* bad :
       {"", "not base64", "aGVsbG8=", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    auto key = decodePublicKey(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().What(), "embedded vendaro map public key invalid");
  }
}

class VerifiedTest : public ::testing::Test {
 protected:
  std::string PubKey() const { return *decodePublicKey(key_.PublicBase64()); }
  KeyPair key_;
};

TEST_F(VerifiedTest, GoodSignatureGivesTheContent) {
  const std::string json = R"({"schema":1})";
  const std::string gz = GzipMember(json);
  const std::string sig = key_.Sign(gz);
  // 64 signature bytes fill 22 groups of four, 88 characters ending in two '=', which decode back
  // to 66-2 = 64 bytes.
  ASSERT_EQ(sig.size(), 88u);
  // White space before and after the signature text is tolerated.
  for (const std::string& text : {sig, sig + "\n", "  " + sig + "\r\n"}) {
    auto content = verified(gz, text, PubKey());
    ASSERT_TRUE(content) << content.error().What();
    EXPECT_EQ(*content, json);
  }
  // Concatenated gzip members read as one stream.
  const std::string two = GzipMember("ab") + GzipMember("cd");
  EXPECT_EQ(verified(two, key_.Sign(two), PubKey()).value_or(""), "abcd");
}

TEST_F(VerifiedTest, RefusesWhatDoesNotVerifyOrDecompress) {
  const std::string json = R"({"schema":1})";
  const std::string gz = GzipMember(json);
  KeyPair other;
  std::string flipped = gz;
  flipped[flipped.size() / 2] ^= 1;
  // Cutting the last 6 bytes damages the gzip trailer, so a validly signed stream ends early.
  const std::string truncated = gz.substr(0, gz.size() - 6);
  struct Case {
    std::string name, artifact, sig, error;
  };
  // The signature must cover the compressed file, so signing the JSON fails verification.
  // Decompression errors appear only once the signature is valid.
  const std::vector<Case> cases = {
      {"not base64", gz, "!!!!", "artifact signature malformed"},
      {"short", gz, KeyPair::Base64("only 32 bytes of signature......"),
       "artifact signature malformed"},
      {"other key", gz, other.Sign(gz), "artifact signature verification failed"},
      {"changed byte", flipped, key_.Sign(gz), "artifact signature verification failed"},
      {"signed the JSON", gz, key_.Sign(json), "artifact signature verification failed"},
      {"not gzip", json, key_.Sign(json), "artifact decompress: gzip: invalid header"},
      {"empty", "", key_.Sign(""), "artifact decompress: EOF"},
      {"truncated", truncated, key_.Sign(truncated), "artifact decompress: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto content = verified(c.artifact, c.sig, PubKey());
    ASSERT_FALSE(content) << c.name;
    EXPECT_EQ(content.error().What(), c.error) << c.name;
  }
}

TEST_F(VerifiedTest, DecompressedSizeIsBounded) {
  // The limit is inclusive: 1000 decompressed bytes pass a limit of 1000 and fail at 999.
  const std::string gz = GzipMember(std::string(1000, 'x'));
  const std::string sig = key_.Sign(gz);
  EXPECT_TRUE(verified(gz, sig, PubKey(), 1000));
  auto over = verified(gz, sig, PubKey(), 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().What(), "artifact exceeds 999 bytes decompressed");
}

}  // namespace
}  // namespace vendaro::vendaromap
