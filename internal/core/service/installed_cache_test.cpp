#include "internal/core/service/installed_cache.hpp"

#include <gtest/gtest.h>

namespace vendaro::service {
namespace {

// A failed listing is kept like a set (same stamp, no operation ended since), but only for a
// while; a set stays until its stamp or an operation says otherwise.
TEST(InstalledCacheTest, AFailedListingIsKeptForAWhileOnly) {
  auto now = InstalledCache::Clock::time_point{};
  InstalledCache cache([&] { return now; });
  auto set = std::make_shared<const InstalledSet>(InstalledSet{"org.example.Tool"});
  cache.Put("flatpak", "one", cache.Generation(), set);
  cache.Put("nix", "absent", cache.Generation(), nullptr);

  struct Step {
    std::string name;
    InstalledCache::Clock::duration later;
    const char* backend;
    const char* stamp;
    bool kept;
    bool failure;  // what is kept is a failure
  };
  const std::vector<Step> steps = {
      {"a set is kept", {}, "flatpak", "one", true, false},
      {"a failure is kept", {}, "nix", "absent", true, true},
      {"not under another stamp", {}, "nix", "/nix/profile", false, false},
      {"just before its time is up", InstalledCache::kFailureKept - std::chrono::milliseconds(1),
       "nix", "absent", true, true},
      {"a failure is listed again once its time is up", std::chrono::milliseconds(1), "nix",
       "absent", false, false},
      {"the set still stands", std::chrono::hours(1), "flatpak", "one", true, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    now += step.later;
    auto kept = cache.Get(step.backend, step.stamp);
    ASSERT_EQ(kept.has_value(), step.kept);
    if (kept) {
      EXPECT_EQ(*kept == nullptr, step.failure);
    }
  }

  cache.Put("nix", "absent", cache.Generation(), nullptr);
  cache.Invalidate();  // one of our operations ended
  EXPECT_FALSE(cache.Get("nix", "absent"));
  EXPECT_FALSE(cache.Get("flatpak", "one"));
  // A failure read before the operation ended is not kept.
  cache.Put("nix", "absent", 0, nullptr);
  EXPECT_FALSE(cache.Get("nix", "absent"));
}

}  // namespace
}  // namespace vendaro::service
