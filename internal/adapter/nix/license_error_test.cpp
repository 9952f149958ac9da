/*
 * Table tests for the licence parser, the version stripper and the error wrapping, each case
 * compared with its exact expected result.
 */
#include "internal/adapter/nix/license_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::nix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LicenseError, NamesFromOutput) {
  struct Case {
    std::string output;
    std::vector<std::string> want;
  };
  // The cases cover sorted output, the fallback to quoted names with versions stripped, and no
  // names when acceptLicense is absent. They also cover both Android forms, duplicates and empty
  // input.
  const std::vector<Case> cases = {
      {"error: refused\n foo.acceptLicense = true;\n    bar.acceptLicense = true;\n",
       {"bar", "foo"}},
      {"you must set acceptLicense to use package 'android-sdk-cmdline-tools-13.0'",
       {"android-sdk-cmdline-tools"}},
      {"foo.acceptLicense = true;\nthe package 'bar-1.0' needs it", {"foo"}},
      {"error: package 'bar-1.0' is unfree", {}},
      {"set NIXPKGS_ACCEPT_ANDROID_SDK_LICENSE=1", {"android_sdk"}},
      {"  foo.acceptLicense = true;\n  foo.acceptLicense = true;\nandroid_sdk.accept_license",
       {"android_sdk", "foo"}},
      // Not at a line start: no accept line, so the quoted names count.
      {"x foo.acceptLicense = true in package 'baz-2'", {"baz"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLicenseError(c.output), c.want) << c.output;
}

TEST(LicenseError, StripVersionSuffix) {
  // "-1" becomes empty: the digit part goes, and the leading empty part is the only one left.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foo-1.2-3", "foo"}, {"foo-bar", "foo-bar"}, {"foo-", "foo"},
      {"1.0", "1.0"},       {"a-b-2-c", "a-b-2-c"}, {"-1", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripVersionSuffix(in), want) << in;
}

TEST(LicenseError, WrapIfLicense) {
  // Without a failure nothing is reported, even when the output names a licence.
  EXPECT_FALSE(wrapIfLicense(std::nullopt, "foo.acceptLicense = true").has_value());

  const platform::Error failure("exit status 1");
  auto same = wrapIfLicense(failure, "nothing to see");
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->SameAs(failure));

  // Packages come out sorted: b before a in the output still gives "a, b".
  auto lic = wrapIfLicense(failure, "b.acceptLicense = true\na.acceptLicense = true");
  ASSERT_TRUE(lic.has_value());
  EXPECT_EQ(lic->What(), "nix: license acceptance required for: a, b");
  const auto* payload = platform::As<api::LicenseAcceptanceError>(*lic);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Backend, "nix");
  EXPECT_THAT(payload->Packages, ElementsAre("a", "b"));
  // The result is a new error, not one that wraps the original failure.
  EXPECT_FALSE(platform::Is(*lic, failure));
}

}  // namespace
}  // namespace vendaro::nix
