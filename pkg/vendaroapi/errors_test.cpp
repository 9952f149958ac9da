#include "pkg/vendaroapi/errors.hpp"

#include <gtest/gtest.h>

namespace vendaro::api {
namespace {

using platform::Error;
using platform::Is;
using platform::Wrap;
using platform::WrapText;

// Checks that each shared error value keeps its text and identity through several wrappings. It
// also checks that a licence-acceptance error can be recovered from its payload after wrapping,
// but not from an error with the same text.
TEST(ErrorsTest, SharedValuesKeepTheirIdentityThroughWrappings) {
  struct Case {
    const Error& err;
    const char* text;
  } cases[] = {
      {ErrPackageNotFound(), "package not found"},
      {ErrBackendUnavailable(), "backend unavailable"},
      {ErrPackageAlreadyInstalled(), "package already installed"},
      {ErrPermissionDenied(), "permission denied"},
      {ErrOSManagerUnavailable(), "os manager unavailable"},
      {ErrNoRollbackDeployment(), "no rollback deployment available"},
      {ErrOSOperationInProgress(), "an os operation is already in progress"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.What(), c.text);
    // Built the way PackageNotFound builds its error: the value's own text with a suffix, and the
    // value as the cause.
    const Error subject = WrapText(c.err.What() + ": org.x", c.err);
    const Error wrapped = Wrap("install", Wrap("flatpak", subject));
    EXPECT_EQ(wrapped.What(), std::string("install: flatpak: ") + c.text + ": org.x");
    EXPECT_TRUE(Is(wrapped, c.err)) << c.text;
    // Is goes by object identity, so a fresh error with equal text must not match.
    EXPECT_FALSE(Is(Error(c.text), c.err)) << "same text, other value";
    for (const auto& other : cases) {
      // Addresses compare the static objects themselves, so each value is checked against every
      // other one.
      if (&other.err != &c.err) {
        EXPECT_FALSE(Is(wrapped, other.err)) << c.text;
      }
    }
  }
}

TEST(ErrorsTest, LicenseAcceptanceErrorIsFoundThroughWrappings) {
  const LicenseAcceptanceError lic{"nix", {"a", "b"}};
  EXPECT_EQ(lic.Error(), "nix: license acceptance required for: a, b");

  const Error err = Wrap("install", Wrap("nix profile install", ToError(lic)));
  EXPECT_EQ(err.What(), "install: nix profile install: nix: license acceptance required for: a, b");
  const auto* found = platform::As<LicenseAcceptanceError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Backend, "nix");
  EXPECT_EQ(found->Packages, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(platform::As<LicenseAcceptanceError>(Wrap("x", ErrPackageNotFound())), nullptr);
  // Only the payload attached by ToError counts; matching text alone finds nothing.
  EXPECT_EQ(platform::As<LicenseAcceptanceError>(Error(lic.Error())), nullptr);
}

}  // namespace
}  // namespace vendaro::api
