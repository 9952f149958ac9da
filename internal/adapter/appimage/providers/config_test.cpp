/*
 * Checks that Config encodes with empty members left out and keys in fixed order, and that a full
 * Config survives a round trip. Also checks that keys match exactly or ignoring case, that unknown
 * keys are ignored, and that malformed input fails with the shared prefix.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/providers/provider.hpp"

namespace vendaro::appimage::providers {
namespace {

TEST(Config, MarshalLeavesOutEmptyMembersInFixedOrder) {
  // Only Provider and Repo are set, so only those two keys appear, provider first.
  EXPECT_EQ(MarshalConfig({.Provider = "github", .Repo = "a/b"}).value(),
            R"({"provider":"github","repo":"a/b"})");
  EXPECT_EQ(MarshalConfig({}).value(), "{}");
  const Config full{.Provider = "gitlab",
                    .Embedded = "e",
                    .Repo = "g/s/r",
                    .Host = "h",
                    .URL = "u",
                    .AssetPattern = "*.AppImage",
                    .Tag = "v1",
                    .AllowPrereleases = true};
  const std::string text = MarshalConfig(full).value();
  EXPECT_EQ(text, R"({"provider":"gitlab","embedded":"e","repo":"g/s/r","host":"h","url":"u",)"
                  R"("asset_pattern":"*.AppImage","tag":"v1","allow_prereleases":true})");
  // Decoding and re-encoding the full text must reproduce it byte for byte, so every member
  // survives the round trip.
  const Config back = UnmarshalConfig(text).value();
  EXPECT_EQ(MarshalConfig(back).value(), text);
}

TEST(Config, UnmarshalMatchesNamesExactlyThenIgnoringCase) {
  EXPECT_EQ(UnmarshalConfig("").value().Provider, "");
  EXPECT_EQ(UnmarshalConfig(R"({"Repo":"a/b"})").value().Repo, "a/b");
  // Both keys match only through case folding.
  EXPECT_EQ(
      UnmarshalConfig(R"({"ASSET_PATTERN":"x","Allow_Prereleases":true})").value().AssetPattern,
      "x");
  // Case folding works for the bool member as well.
  EXPECT_TRUE(UnmarshalConfig(R"({"ALLOW_PRERELEASES":true})").value().AllowPrereleases);
  // The unknown array member is skipped while its neighbours still decode.
  const Config c =
      UnmarshalConfig(R"({"provider":"static","unknown":[1,2],"url":"https://x/a.AppImage"})")
          .value();
  EXPECT_EQ(c.Provider, "static");
  EXPECT_EQ(c.URL, "https://x/a.AppImage");
  // A null member leaves the value empty.
  EXPECT_EQ(UnmarshalConfig(R"({"repo":null})").value().Repo, "");
}

TEST(Config, UnmarshalFailures) {
  // The inputs are: an unfinished object, an array at the top level, a number for a string member,
  // a string for a bool member, and text that is not JSON. Each must fail with the prefix.
  for (const char* text : {"{", "[1]", R"({"repo":5})", R"({"allow_prereleases":"yes"})", "x"}) {
    const auto c = UnmarshalConfig(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_THAT(c.error().What(), testing::StartsWith("unmarshal update config: ")) << text;
  }
}

}  // namespace
}  // namespace vendaro::appimage::providers
