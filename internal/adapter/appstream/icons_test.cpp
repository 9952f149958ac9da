#include "internal/adapter/appstream/icons.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/adapter/appstream/test_fixtures.hpp"

namespace vendaro::appstream {
namespace {

using testing::TempDir;

// An icon directory of two sizes and five files: a listing bounded below that gives up and
// leaves each question to the file system, so no icon is lost and none is made up.
TEST(IconListing, ADirectoryPastTheBoundIsAskedAboutFileByFile) {
  TempDir dir;
  for (const char* rel :
       {"64x64/a.png", "64x64/b.png", "64x64/c.png", "128x128/a.png", "128x128/d.png"}) {
    dir.Write("icons/" + std::string(rel), "png");
  }
  const std::string base = dir.Path("icons");
  struct {
    size_t bound;
    bool whole;
  } const cases[] = {{7, true}, {3, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    const IconListing listing = IconListing::Read(base, c.bound);
    EXPECT_EQ(listing.Whole(), c.whole);
    EXPECT_EQ(listing.Has("128x128/d.png"), c.whole);
    IconProbe probe(base, &listing);
    EXPECT_TRUE(probe.Exists(base + "/128x128/d.png"));
    EXPECT_TRUE(probe.Exists(base + "/64x64/a.png"));
    EXPECT_FALSE(probe.Exists(base + "/64x64/d.png"));
  }
}

}  // namespace
}  // namespace vendaro::appstream
