// Installs of images built to exhaust the daemon: integration reads only what it needs, in
// place and within its limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>

#include "internal/adapter/appimage/install_fixture_test.hpp"
#include "internal/adapter/appimage/metainfo.hpp"
#include "internal/platform/fs/test_trees.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
using testing::Bg;
using testing::ErrText;
using testing::Exists;
using ::testing::HasSubstr;

class HostileImageTest : public testing::InstallTest {};

// A file size limit far below the sparse file: writing it out anywhere would fail.
class fileSizeLimit {
 public:
  explicit fileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~fileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(HostileImageTest, ASparseFileIsNeverWrittenOut) {
  const std::string tree = fs::Join(root_, "sparse-tree");
  testing::Write(fs::Join(tree, "tool.desktop"), testing::kDesktop);
  const std::string sparse = fs::Join(tree, "usr/lib/huge");
  testing::Write(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t(1) << 28), 0);
  const std::string image = fs::Join(root_, "images/Sparse.AppImage");
  testing::MakeAppImage(tree, image);
  ASSERT_LT(fs::ReadFile(image).value().size(), 1u << 20);
  {
    fileSizeLimit limit(16 << 20);
    ASSERT_TRUE(backend_->Install(Bg(), "op", image)) << "install failed";
  }
  EXPECT_TRUE(Exists(fs::Join(AppsDir(), "Sparse.AppImage")));
  // Nothing of the image reached TMPDIR.
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("velmora-appimage")));
  }
}

TEST_F(HostileImageTest, FilesOverTheirLimitsAreSkipped) {
  platform::CapturingLogger log;
  const auto previous = platform::Logger::Default();
  platform::Logger::SetDefault(log.logger());
  // An entry over its limit: as if there were none, so the file gets a bin link.
  const std::string big_entry = std::string(testing::kDesktop) + std::string(kEntryLimit, '#');
  const std::string url = Serve("/Big-1.0.AppImage", Image({{"big.desktop", big_entry}}));
  ASSERT_TRUE(backend_->Install(Bg(), "op", url)) << "install failed";
  auto row = backend_->lookupInstalledFull("Big");
  ASSERT_TRUE(row) << ErrText(row);
  EXPECT_EQ(row->desktopFile, "");
  EXPECT_NE(row->binSymlink, "");

  // An icon over its limit is passed over, the other sizes are installed.
  const std::string icons = "usr/share/icons/hicolor/";
  const std::string url2 =
      Serve("/Tool-2.0.AppImage",
            Image({{"tool.desktop", testing::kDesktop},
                   {icons + "32x32/apps/tool.png", "small"},
                   {icons + "512x512/apps/tool.png", std::string(kIconLimit + 1, 'i')}}));
  ASSERT_TRUE(backend_->Install(Bg(), "op2", url2)) << "install failed";
  auto tool = backend_->lookupInstalledFull("Tool");
  ASSERT_TRUE(tool) << ErrText(tool);
  ASSERT_EQ(tool->iconPaths.size(), 1u);
  EXPECT_THAT(tool->iconPaths[0], HasSubstr("32x32"));
  platform::Logger::SetDefault(previous);
  EXPECT_NE(log.Find({"over its size limit", "big.desktop"}), "");
  EXPECT_NE(log.Find({"over its size limit", "512x512/apps/tool.png"}), "");
}

// Entry names patched into an image after it was made: a size directory of the icon theme
// whose name climbs out of the exports tree. The listing refuses the directory, so nothing
// lands outside, nothing outside is replaced.
TEST_F(HostileImageTest, PatchedEntryNamesNeverLeadOutOfTheExportsTree) {
  const std::string victim = fs::Join(root_, "victim/apps/tool.png");
  struct Case {
    std::string marker;  // the name as made, as long as the name patched in
    std::string patched;
  };
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAA", "../../../../../../../victim"},
      {"AA", ".."},
      {"AAA", "a/b"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patched);
    ASSERT_EQ(c.marker.size(), c.patched.size());
    testing::Write(victim, "host file");
    const std::string tree = fs::Join(root_, "patched-" + std::to_string(++n));
    testing::Write(fs::Join(tree, "tool.desktop"), testing::kDesktop);
    testing::Write(fs::Join(tree, "usr/share/icons/hicolor/" + c.marker + "/apps/tool.png"),
                   "image icon");
    testing::Write(fs::Join(tree, "usr/share/icons/hicolor/32x32/apps/tool.png"), "icon");
    const std::string image = fs::Join(root_, "images/Patched.AppImage");
    // Tables uncompressed, so that the name can be patched in place.
    testing::MakeAppImage(tree, image, "", {"-noI", "-noD", "-noF"});
    std::string bytes = fs::ReadFile(image).value();
    const auto at = bytes.find(c.marker);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(c.marker, at + 1), std::string::npos);
    bytes.replace(at, c.marker.size(), c.patched);
    ASSERT_TRUE(fs::WriteFileAtomic(image, bytes, 0755));

    const auto st = backend_->Install(Bg(), "op", image);
    if (st) {
      auto row = backend_->lookupInstalledFull("Patched");
      ASSERT_TRUE(row) << ErrText(row);
      for (const auto& icon : row->iconPaths) {
        EXPECT_TRUE(icon.starts_with(fs::Join(AppsDir(), "exports/share/icons/hicolor/"))) << icon;
        EXPECT_EQ(fs::ReadFile(icon).value_or(""), "icon") << icon;
      }
      ASSERT_TRUE(backend_->Uninstall(Bg(), "op", "Patched"));
    }
    EXPECT_EQ(fs::ReadFile(victim).value_or("gone"), "host file");
    // No file of the image anywhere but in the exports tree.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.path().filename() != "tool.png" || e.path() == victim) continue;
      EXPECT_TRUE(e.path().string().starts_with(fs::Join(root_, "patched-")) ||
                  e.path().string().starts_with(fs::Join(AppsDir(), "exports/share/icons/")))
          << e.path();
    }
  }
}

// One file per size and icon name, and the whole install's icons within the integration
// limit: what exceeds it is skipped with a log line.
TEST_F(HostileImageTest, WhatIntegrationWritesIsBoundedInTotal) {
  platform::CapturingLogger log;
  const auto previous = platform::Logger::Default();
  platform::Logger::SetDefault(log.logger());
  const std::string tree = fs::Join(root_, "many-icons");
  testing::Write(fs::Join(tree, "tool.desktop"), testing::kDesktop);
  const std::string hicolor = fs::Join(tree, "usr/share/icons/hicolor");
  // Case variants of one name, and size names that are no size.
  for (const char* name : {"tool.png", "tool.PNG", "tool.Png", "tool.svg"}) {
    testing::Write(fs::Join(hicolor, std::string("16x16/apps/") + name), name);
  }
  for (const char* size : {"016x16", "16x32", "big", "16x16@x"}) {
    testing::Write(fs::Join(hicolor, std::string(size) + "/apps/tool.png"), "odd");
  }
  // Five icons one byte short of the per-file limit: four fit into the total, one does not.
  for (const char* size : {"24x24", "32x32", "48x48", "64x64", "96x96"}) {
    const std::string icon = fs::Join(hicolor, std::string(size) + "/apps/tool.png");
    testing::Write(icon, "");
    ASSERT_EQ(::truncate(icon.c_str(), static_cast<off_t>(kIconLimit - 1)), 0);
  }
  const std::string image = fs::Join(root_, "images/Icons.AppImage");
  testing::MakeAppImage(tree, image);
  ASSERT_TRUE(backend_->Install(Bg(), "op", image)) << "install failed";
  platform::Logger::SetDefault(previous);
  auto row = backend_->lookupInstalledFull("Icons");
  ASSERT_TRUE(row) << ErrText(row);
  uint64_t total = 0;
  size_t small = 0;
  for (const auto& icon : row->iconPaths) {
    struct stat st;
    ASSERT_EQ(::stat(icon.c_str(), &st), 0) << icon;
    total += static_cast<uint64_t>(st.st_size);
    if (icon.find("/16x16/") != std::string::npos) ++small;
  }
  EXPECT_EQ(small, 1u);
  EXPECT_EQ(row->iconPaths.size(), 4u);  // 16x16 and three of the large ones
  EXPECT_LE(total, kIntegrationLimit);
  std::set<std::string> files;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(fs::Join(AppsDir(), "exports/share/icons"))) {
    if (e.is_regular_file()) files.insert(e.path().string());
  }
  EXPECT_EQ(files.size(), row->iconPaths.size());
  EXPECT_NE(log.Find({"integration output over its limit"}), "");
}

// A theme of countless sizes, each icon empty so that no byte budget holds it back: an install
// writes at most kMaxIcons files into the exports tree.
TEST_F(HostileImageTest, CountlessIconSizesWriteAtMostTheIconLimit) {
  platform::CapturingLogger log;
  const auto previous = platform::Logger::Default();
  platform::Logger::SetDefault(log.logger());
  const std::string tree = fs::Join(root_, "many-sizes");
  testing::Write(fs::Join(tree, "tool.desktop"), testing::kDesktop);
  const size_t sizes = kMaxIcons + 72;
  for (size_t n = 1; n <= sizes; ++n) {
    testing::Write(fs::Join(tree, fmt::format("usr/share/icons/hicolor/{0}x{0}/apps/tool.png", n)),
                   "");
  }
  const std::string image = fs::Join(root_, "images/Sizes.AppImage");
  testing::MakeAppImage(tree, image);
  ASSERT_TRUE(backend_->Install(Bg(), "op", image)) << "install failed";
  platform::Logger::SetDefault(previous);
  auto row = backend_->lookupInstalledFull("Sizes");
  ASSERT_TRUE(row) << ErrText(row);
  EXPECT_EQ(row->iconPaths.size(), kMaxIcons);
  size_t files = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(fs::Join(AppsDir(), "exports/share/icons"))) {
    if (!e.is_directory()) ++files;
  }
  EXPECT_EQ(files, kMaxIcons);
  EXPECT_NE(log.Find({"beyond the limit passed over"}), "");
}

// Links crafted to be costly: one at the bottom of a deep chain of directories climbs most of
// it and goes down again to itself, and the root holds many entries that lead to it. Each
// resolution follows its links step by step, and the image as a whole has a bounded amount
// of work: past it, what is left reads as missing, and the install ends at once.
TEST_F(HostileImageTest, LinksCraftedToBeCostlyEndInBoundedWork) {
  platform::CapturingLogger log;
  const auto previous = platform::Logger::Default();
  platform::Logger::SetDefault(log.logger());
  const std::string tree = fs::Join(root_, "costly");
  std::string down, loop;
  for (int i = 0; i < 1000; ++i) down += "d/";
  for (int i = 0; i < 800; ++i) loop += "../";
  for (int i = 0; i < 800; ++i) loop += "d/";
  ASSERT_TRUE(fs::MkdirAll(fs::Join(tree, down), 0755));
  ASSERT_EQ(::symlink((loop + "l").c_str(), fs::Join(tree, down + "l").c_str()), 0);
  for (int i = 0; i < 70; ++i) {
    const std::string entry = fs::Join(tree, fmt::format("a{:02}.desktop", i));
    ASSERT_EQ(::symlink((down + "l").c_str(), entry.c_str()), 0);
  }
  testing::Write(fs::Join(tree, "z.desktop"), testing::kDesktop);
  const std::string image = fs::Join(root_, "images/Costly.AppImage");
  testing::MakeAppImage(tree, image);
  ASSERT_LT(fs::ReadFile(image).value().size(), 1u << 20);
  // The source tree is deeper than the fixture's removal goes: it goes now, a level at a time.
  ASSERT_EQ(::unlink(fs::Join(tree, down + "l").c_str()), 0);
  ASSERT_TRUE(platform::fs::testing::RemoveDeepTree(fs::Join(tree, "d")));

  auto call = std::async(std::launch::async, [&] { return backend_->Install(Bg(), "op", image); });
  ASSERT_EQ(call.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready)
      << "the links held the install";
  ASSERT_TRUE(call.get()) << "install failed";
  platform::Logger::SetDefault(previous);
  auto row = backend_->lookupInstalledFull("Costly");
  ASSERT_TRUE(row) << ErrText(row);
  EXPECT_EQ(row->desktopFile, "");  // z.desktop lies beyond what the image may cost
  EXPECT_NE(log.Find({"too costly to read"}), "");
}

// Links that loop, links that lead nowhere, a tree deeper than any search: the install
// finishes, and what cannot be reached reads as missing.
TEST_F(HostileImageTest, LoopingLinksAndDeepTreesReadAsMissing) {
  std::string deep = "usr/share/icons/hicolor";
  for (int i = 0; i < 70; ++i) deep += "/d";
  const std::string icons = "usr/share/icons/hicolor/";
  const std::string url =
      Serve("/Loop-1.0.AppImage",
            Image({{"tool.desktop", "->tool.desktop"},
                   {"other.desktop", "->missing.desktop"},
                   {"loop", "->loop/x"},
                   {icons + "32x32/apps/tool.png", "->tool.png"},
                   {icons + "48x48", "->48x48"},
                   {icons + "64x64/apps/tool.png", "->../../../../../../../../../../loop"},
                   {"usr/share/metainfo/org.ex.Deep.metainfo.xml",
                    "<component><id>org.ex.Deep</id><name>Deep</name><summary>s</summary>"
                    "<icon type=\"local\">/usr/share/icons/org.ex.Deep.png</icon></component>"},
                   {deep + "/org.ex.Deep.png", "deep"},
                   {"usr/share/icons/hicolor/d/d/d/d/org.ex.Deep.svg", "shallow"}}));
  auto tree = imageTree::open(fs::Join(root_, "images/i1.AppImage"));
  ASSERT_TRUE(tree) << ErrText(tree);
  for (const char* path :
       {"tool.desktop", "other.desktop", "loop", "loop/x",
        "usr/share/icons/hicolor/32x32/apps/tool.png", "usr/share/icons/hicolor/48x48/apps"}) {
    EXPECT_FALSE(tree->exists(path)) << path;
    EXPECT_FALSE(tree->read(path, 100)) << path;
  }
  // Below the depth searched: the shallower file of the names is the icon.
  auto meta = extractEmbeddedAppStream(*tree);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->IconAbsPath, "usr/share/icons/hicolor/d/d/d/d/org.ex.Deep.svg");
  std::string found_deep;
  tree->walk("usr/share/icons/hicolor", [&](const imageTree::entry& e) {
    if (e.name == "org.ex.Deep.png") found_deep = e.path;
    return true;
  });
  EXPECT_EQ(found_deep, "");

  ASSERT_TRUE(backend_->Install(Bg(), "op", url)) << "install failed";
  auto row = backend_->lookupInstalledFull("Loop");
  ASSERT_TRUE(row) << ErrText(row);
  EXPECT_EQ(row->desktopFile, "");  // no entry: the file gets a bin link
  EXPECT_NE(row->binSymlink, "");
  EXPECT_THAT(row->iconPaths, ::testing::IsEmpty());
}

// A chain of long names with many files at its bottom: every entry of a listing carries its
// whole path, so the listings a walk holds at once grow with depth times width. The walk
// ends before it holds more than its bound, and so does a single listing.
TEST_F(HostileImageTest, ListingsOfLongPathsEndTheWalkAtTheirBound) {
  platform::CapturingLogger log;
  const auto previous = platform::Logger::Default();
  platform::Logger::SetDefault(log.logger());
  const std::string src = fs::Join(root_, "wide");
  std::string deep;
  for (int i = 0; i < 15; ++i) deep += (deep.empty() ? "" : "/") + std::string(240, 'a' + i);
  ASSERT_TRUE(fs::MkdirAll(fs::Join(src, deep), 0755));
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) testing::Write(fs::Join(src, deep + fmt::format("/f{}", i)), "");
  const std::string image = fs::Join(root_, "images/Wide.AppImage");
  testing::MakeAppImage(src, image);
  auto tree = imageTree::open(image);
  ASSERT_TRUE(tree) << ErrText(tree);

  int visited = 0;
  tree->walk("", [&](const imageTree::entry&) { return ++visited, true; });
  EXPECT_EQ(tree->list(deep).size(), 0u);
  platform::Logger::SetDefault(previous);
  EXPECT_EQ(visited, 0) << "the bottom listing holds " << kFiles << " paths of " << deep.size()
                        << " bytes each";
  EXPECT_NE(log.Find({"appimage listings too large to hold"}), "");
}

}  // namespace
}  // namespace vendaro::appimage
