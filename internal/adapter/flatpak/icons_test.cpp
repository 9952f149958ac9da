/*
 * Checks that iconSlotSize reads sizes from hicolor directory names. Also checks that
 * collectHicolorIcons fills a size table from a scratch theme in name order, keeps entries already
 * present, and ignores linked and unsized directories.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::flatpak {
namespace {

namespace fs = std::filesystem;

TEST(IconSlotSizeTest, DirectoryNames) {
  struct Case {
    std::string name;
    int size;
    std::string suffix;
  } cases[] = {
      {"scalable", 512, ".svg"},
      {"256x256", 256, ".png"},
      {"32x32@2", 32, ".png"},
      {"symbolic", 0, ""},
      {"x16", 0, ""},
      {"0x0", 0, ""},
      {"abcx1", 0, ""},
      {"48", 0, ""},
  };
  // The suffix is compared only for names that give a size.
  for (const auto& c : cases) {
    const auto [size, suffix] = iconSlotSize(c.name);
    EXPECT_EQ(size, c.size) << c.name;
    if (c.size > 0) {
      EXPECT_EQ(suffix, c.suffix) << c.name;
    }
  }
}

TEST(CollectHicolorIconsTest, DirectoriesInNameOrder) {
  const testkit::TempDir scratch("flatpak-icons");
  const fs::path theme = scratch.path();
  auto icon = [&](const std::string& dir, const std::string& file) {
    fs::create_directories(theme / dir / "apps");
    std::ofstream(theme / dir / "apps" / file) << "x";
  };
  icon("64x64", "org.x.App.png");
  icon("128x128", "org.x.App.png");
  icon("512x512", "org.x.App.png");
  icon("scalable", "org.x.App.svg");  // size 512 again: the PNG seen first wins
  icon("48x48", "org.other.png");
  icon("elsewhere", "org.x.App.png");
  fs::create_directory_symlink(theme / "128x128", theme / "256x256");  // a link does not count

  std::map<int64_t, std::string> table;
  // A prefilled 64 entry shows that sizes already in the table are not replaced.
  table[64] = "kept";
  collectHicolorIcons(theme.string(), "org.x.App", table);
  const std::string file = "file://" + theme.string();
  // "elsewhere" and the linked "256x256" add nothing, and the icon of another id is not picked up.
  EXPECT_EQ(table, (std::map<int64_t, std::string>{
                       {64, "kept"},
                       {128, file + "/128x128/apps/org.x.App.png"},
                       {512, file + "/512x512/apps/org.x.App.png"},
                   }));

  std::map<int64_t, std::string> none;
  // A missing theme directory leaves the table empty.
  collectHicolorIcons((theme / "missing").string(), "org.x.App", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vendaro::flatpak
