/*
 * Tests parseStatus on documents built as strings. Deployment produces one deployment with a fixed
 * image, version and timestamp, plus an unknown member "other" that the parser must skip. Doc
 * wraps up to three deployments under "status" beside an extra top-level member. The cases cover
 * the update rule, how each slot and its flags are mapped, and documents that must fail with the
 * "decode bootc status: " prefix followed by a cause.
 */
#include "internal/adapter/bootc/parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vendaro::bootc {
namespace {

using ::testing::StartsWith;

// A deployment of image "quay.io/org/os:stable" with the given digest, cached update and pin.
std::string Deployment(const std::string& digest, const std::string& cached = "null",
                       bool pinned = false) {
  // cached is spliced in as raw JSON, so its default "null" decodes to an empty cachedUpdate, and
  // pinned becomes a JSON boolean.
  return R"({"image":{"image":{"image":"quay.io/org/os:stable","transport":"registry"},)"
         R"("version":"41.1","timestamp":"2026-01-02T03:04:05Z","imageDigest":")" +
         digest + R"("},"cachedUpdate":)" + cached + R"(,"pinned":)" + (pinned ? "true" : "false") +
         R"(,"other":{"x":1}})";
}

std::string Doc(const std::string& booted, const std::string& staged = "null",
                const std::string& rollback = "null") {
  // Slots default to the JSON literal null, which leaves the matching optional empty.
  return R"({"apiVersion":"org.containers.bootc/v1","status":{"booted":)" + booted +
         R"(,"staged":)" + staged + R"(,"rollback":)" + rollback + "}}";
}

// A case is expected to set the update only when the booted deployment has a cached update whose
// digest is non-empty and differs from the booted digest; the staged and null-booted cases show
// that no other slot can set it.
TEST(ParseStatusTest, UpdateRule) {
  struct Case {
    const char* name;
    std::string doc;
    bool update;
    std::string version;
  } cases[] = {
      {"no cached update", Doc(Deployment("sha256:a")), false, ""},
      {"same digest", Doc(Deployment("sha256:a", R"({"version":"42","imageDigest":"sha256:a"})")),
       false, ""},
      {"empty digest", Doc(Deployment("sha256:a", R"({"version":"42","imageDigest":""})")), false,
       ""},
      {"new digest", Doc(Deployment("sha256:a", R"({"version":"42","imageDigest":"sha256:b"})")),
       true, "42"},
      {"new digest without version", Doc(Deployment("sha256:a", R"({"imageDigest":"sha256:b"})")),
       true, ""},
      {"only staged has an update",
       Doc(Deployment("sha256:a"), Deployment("sha256:a", R"({"version":"42","imageDigest":"b"})")),
       false, ""},
      {"booted null, staged present",
       Doc("null", Deployment("sha256:a", R"({"version":"42","imageDigest":"sha256:b"})")), false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = parseStatus(c.doc);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(st->UpdateAvailable, c.update);
    EXPECT_EQ(st->AvailableVersion, c.version);
  }
}

TEST(ParseStatusTest, DeploymentsAndSlots) {
  // Booted and rollback are pinned and staged is not, so each slot's Pinned is checked on its own,
  // and Booted is expected to be true only in the first slot.
  auto st = parseStatus(Doc(Deployment("sha256:a", "null", true), Deployment("sha256:s"),
                            Deployment("sha256:r", "null", true)));
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_TRUE(st->Booted && st->Staged && st->Rollback);
  EXPECT_EQ(st->Booted->Image, "quay.io/org/os:stable");
  EXPECT_EQ(st->Booted->Version, "41.1");
  EXPECT_EQ(st->Booted->Digest, "sha256:a");
  EXPECT_EQ(st->Booted->Timestamp, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(st->Booted->Booted);
  EXPECT_TRUE(st->Booted->Pinned);
  EXPECT_EQ(st->Staged->Digest, "sha256:s");
  EXPECT_FALSE(st->Staged->Booted);
  EXPECT_FALSE(st->Staged->Pinned);
  EXPECT_FALSE(st->Rollback->Booted);
  EXPECT_TRUE(st->Rollback->Pinned);

  // A null booted slot stays empty even though the staged slot is filled.
  auto none = parseStatus(Doc("null", Deployment("sha256:s")));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Booted);
  EXPECT_TRUE(none->Staged);
  EXPECT_FALSE(none->Rollback);

  // An empty status object decodes successfully and leaves all three slots empty.
  auto bare = parseStatus(R"({"status":{}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Booted || bare->Staged || bare->Rollback);
}

TEST(ParseStatusTest, UndecodableDocuments) {
  // Each document fails at a different point: the empty and non-JSON texts fail to parse, the
  // array fails the object check on "status", and the last three put a wrong type in booted, the
  // image name and pinned.
  for (const char* doc : {"", "not json", R"({"status":[]})", R"({"status":{"booted":"x"}})",
                          R"({"status":{"booted":{"image":{"image":{"image":7}}}}})",
                          R"({"status":{"booted":{"pinned":"yes"}}})"}) {
    SCOPED_TRACE(doc);
    auto st = parseStatus(doc);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), StartsWith("decode bootc status: "));
    // The message must carry a cause after the prefix, not just the prefix itself.
    EXPECT_GT(st.error().What().size(), std::string("decode bootc status: ").size());
  }
}

}  // namespace
}  // namespace vendaro::bootc
