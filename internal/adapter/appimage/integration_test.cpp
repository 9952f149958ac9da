/*
 * Tests the integration steps that work on an opened image tree without a full install: finding
 * the desktop entry and metainfo, reading desktop keys, rewriting Exec lines, copying icons and
 * reading embedded update information. TreeTest builds a squashfs-root directory under root_,
 * packs it with MakeAppImage and opens the result as an imageTree, so files and links added
 * between Open calls change what the next Open sees. Throughout, a link leading out of the tree
 * reads as missing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/adapter/appimage/desktop_entry.hpp"
#include "internal/adapter/appimage/elf.hpp"
#include "internal/adapter/appimage/fixture_test.hpp"
#include "internal/adapter/appimage/image_test.hpp"
#include "internal/adapter/appimage/metainfo.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
using testing::Bg;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::IsEmpty;
using testing::Write;

class TreeTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(Build());
    tree_ = fs::Join(root_, "squashfs-root");
    ASSERT_TRUE(fs::MkdirAll(tree_, 0755));
  }
  void File(const std::string& rel, const std::string& data = "x") {
    Write(fs::Join(tree_, rel), data);
  }
  void Link(const std::string& rel, const std::string& target) {
    ASSERT_TRUE(fs::MkdirAll(fs::Dir(fs::Join(tree_, rel)), 0755));
    ASSERT_EQ(::symlink(target.c_str(), fs::Join(tree_, rel).c_str()), 0);
  }
  // The tree as it stands, packed into an AppImage and opened in place.
  imageTree Open() {
    const std::string image = fs::Join(root_, "t.AppImage");
    testing::MakeAppImage(tree_, image);
    // Every call packs to the same t.AppImage path; on failure the expectation fails and an empty
    // imageTree is returned.
    auto t = imageTree::open(image);
    EXPECT_TRUE(t) << t.error().What();
    return t ? *t : imageTree();
  }
  std::string IconRel(const std::string& path) const {
    // Drops iconDir and its following slash, leaving a path such as "hicolor/48x48/apps/app.png".
    return path.substr(backend_->paths().iconDir.size() + 1);
  }
  std::string tree_;
};

TEST_F(TreeTest, DesktopEntryComesFromTheRootFirstThenApplications) {
  File("usr/share/applications/z.desktop");
  EXPECT_EQ(findDesktopFile(Open()), "usr/share/applications/z.desktop");
  File("b.desktop");
  File("a.desktop");
  ASSERT_TRUE(fs::MkdirAll(fs::Join(tree_, "0.desktop"), 0755));  // a directory
  // Root entries win over usr/share/applications, they are taken in name order so "a" comes before
  // "b", and the directory "0.desktop" is skipped; an empty tree gives "".
  EXPECT_EQ(findDesktopFile(Open()), "a.desktop");
  EXPECT_EQ(findDesktopFile(imageTree()), "");
}

TEST_F(TreeTest, ALinkOutOfTheTreeReadsAsMissing) {
  Write(fs::Join(root_, "outside.desktop"), "[Desktop Entry]\n");
  Link("app.desktop", fs::Join(root_, "outside.desktop"));
  Link("inner.desktop", "usr/real.desktop");
  File("usr/real.desktop", "inside");
  const imageTree t = Open();
  // A link counts as a file where it leads to one inside; one out of the image is no entry.
  EXPECT_EQ(findDesktopFile(t), "inner.desktop");
  // Reading the outside link fails as not-existing, the same error as a missing file.
  auto outside = t.read("app.desktop", kEntryLimit);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(platform::IsNotExist(outside.error()));
  EXPECT_EQ(t.read("inner.desktop", kEntryLimit).value(), "inside");
  Link("up", "..");
  EXPECT_TRUE(t.list("up").empty());
}

TEST(DesktopKeysTest, IconNameDisplayNameAndVersion) {
  struct Case {
    std::string entry;
    std::string icon, name, version;
  } cases[] = {
      {"[Desktop Entry]\nIcon=org.example.App.svg\nName[de]=Ding\nName= Thing \nVersion=1.0\n",
       "org.example.App", "Thing", "1.0"},
      {"Icon=app.icns\nX-AppImage-Version=\nVersion=1.5\n", "app.icns", "", ""},
      {"Icon=.png\nVersion=\nVersion=2\n", ".png", "", "2"},
      {" Icon=indented\nIcon=App.XPM\nX-AppImage-Version=3.1\n", "App", "", "3.1"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopIconName(c.entry), c.icon) << c.entry;
    EXPECT_EQ(desktopDisplayName(c.entry), c.name) << c.entry;
    EXPECT_EQ(desktopVersion(c.entry), c.version) << c.entry;
  }
}

TEST(RewriteExecTest, ExecLinesAreBoundToTheInstalledFile) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[Desktop Entry]\nExec=foo %U\n[Desktop Action New]\nExec=foo --new-window",
       "[Desktop Entry]\nExec=env DESKTOPINTEGRATION=1 /a/Tool.AppImage %U\n[Desktop Action "
       "New]\nExec=env DESKTOPINTEGRATION=1 /a/Tool.AppImage\nTryExec=/a/Tool.AppImage\n"
       "StartupWMClass=tool"},
      {"Exec=app %f --new\nTryExec=app\nStartupWMClass=Keep\n",
       "Exec=env DESKTOPINTEGRATION=1 /a/Tool.AppImage %f --new\nTryExec=/a/Tool.AppImage\n"
       "StartupWMClass=Keep\n"},
      {"Exec=%F\n",
       "Exec=env DESKTOPINTEGRATION=1 /a/Tool.AppImage\n\n"
       "TryExec=/a/Tool.AppImage\nStartupWMClass=tool"},
      {"Name=x", "Name=x\nStartupWMClass=tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteExec(c.in, "/a/Tool.AppImage", "Tool"), c.want);
}

TEST(RewriteExecTest, ThePathIsQuotedWhereDesktopEntriesReserveItsCharacters) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/home/u/My Apps/Tool.AppImage", R"("/home/u/My Apps/Tool.AppImage")"},
      {"/a/b$c/Tool.AppImage", R"("/a/b\\$c/Tool.AppImage")"},
      {"/a/it's/Tool.AppImage", R"("/a/it's/Tool.AppImage")"},
      {"/a/100%/Tool.AppImage", "/a/100%%/Tool.AppImage"},
      {"/a/plain-1.0_x/Tool.AppImage", "/a/plain-1.0_x/Tool.AppImage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        rewriteExec("Exec=app %U\nStartupWMClass=t", c.path, "Tool"),
        "Exec=env DESKTOPINTEGRATION=1 " + c.exec + " %U\nStartupWMClass=t\nTryExec=" + c.path)
        << c.path;
  }
}

TEST_F(TreeTest, IconsOfEverySizeAreCopiedOnce) {
  File("usr/share/icons/hicolor/48x48/apps/app.png", "png48");
  File("usr/share/icons/hicolor/scalable/apps/app.svg", "svg");
  File("usr/share/icons/hicolor/scalable/apps/app.txt");
  File("usr/share/icons/hicolor/scalable/apps/apple.png");
  Link("usr/share/icons/hicolor/scalable/apps/app.SVGZ", "app.svg");
  File("app.png", "root");
  // Only files named "app" with an image ending are taken, so app.txt and apple.png are skipped,
  // and the root app.png is not used while hicolor icons exist. Icons are written with mode 0644.
  auto written = backend_->installIcons(Bg(), Open(), "app", kIntegrationLimit);
  std::vector<std::string> rel;
  for (const auto& w : written) rel.push_back(IconRel(w));
  // app.SVGZ links to app.svg: one source file in one size directory is copied once.
  EXPECT_THAT(rel, ElementsAre("hicolor/48x48/apps/app.png", "hicolor/scalable/apps/app.SVGZ"));
  EXPECT_EQ(fs::ReadFile(written[0]).value(), "png48");
  struct stat st;
  ASSERT_EQ(::stat(written[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An icon name that is not a single file name, or an empty one, copies nothing.
  EXPECT_THAT(backend_->installIcons(Bg(), Open(), "a/b", kIntegrationLimit), IsEmpty());
  EXPECT_THAT(backend_->installIcons(Bg(), Open(), "", kIntegrationLimit), IsEmpty());
}

TEST_F(TreeTest, IconFallsBackToTheRootThenDirIcon) {
  File(".DirIcon", "diricon");
  // With only .DirIcon it is written as a 256x256 png; a root tool.svg then takes precedence as a
  // scalable icon, and a root tool.png takes precedence over that at 256x256.
  auto only_dir = backend_->installIcons(Bg(), Open(), "tool", kIntegrationLimit);
  ASSERT_EQ(only_dir.size(), 1u);
  EXPECT_EQ(IconRel(only_dir[0]), "hicolor/256x256/apps/tool.png");
  EXPECT_EQ(fs::ReadFile(only_dir[0]).value(), "diricon");

  File("tool.svg", "svg");
  EXPECT_EQ(IconRel(backend_->installIcons(Bg(), Open(), "tool", kIntegrationLimit).at(0)),
            "hicolor/scalable/apps/tool.svg");
  File("tool.png", "png");
  EXPECT_EQ(IconRel(backend_->installIcons(Bg(), Open(), "tool", kIntegrationLimit).at(0)),
            "hicolor/256x256/apps/tool.png");

  // An icon whose file leads out of the tree is skipped.
  ASSERT_TRUE(fs::Remove(fs::Join(tree_, ".DirIcon")));
  Write(fs::Join(root_, "secret"), "secret");
  Link("usr/share/icons/hicolor/64x64/apps/leak.png", fs::Join(root_, "secret"));
  Link("leak.png", fs::Join(root_, "secret"));
  EXPECT_THAT(backend_->installIcons(Bg(), Open(), "leak", kIntegrationLimit), IsEmpty());
}

TEST_F(TreeTest, EmbeddedMetadataWithItsIcon) {
  File("usr/share/appdata/old.appdata.xml",
       "<component><id>org.old</id><summary>Old</summary></component>");
  File("usr/share/metainfo/.metainfo.xml", "not long enough to count");
  File("usr/share/metainfo/org.ex.App.metainfo.xml",
       "<component type=\"desktop-application\"><id>org.ex.App</id><name>App</name>"
       "<summary>Edits things</summary><description><p>Edits things</p></description>"
       "<categories><category>Utility</category></categories>"
       "<icon type=\"stock\">org.ex.App</icon></component>");
  File("usr/share/pixmaps/org.ex.App.png");
  File("usr/share/icons/hicolor/32x32/apps/org.ex.App.png");
  const imageTree t = Open();
  EXPECT_EQ(findMetainfoFile(t), "usr/share/metainfo/org.ex.App.metainfo.xml");
  auto md = extractEmbeddedAppStream(t);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Summary, "Edits things");
  EXPECT_EQ(md->Description, "Edits things");  // equal texts joined once
  ASSERT_TRUE(md->AppStream);
  EXPECT_THAT(md->AppStream->Categories, ElementsAre("Utility"));
  // The stock icon name resolves to the hicolor copy rather than the one in pixmaps.
  EXPECT_EQ(md->IconAbsPath, "usr/share/icons/hicolor/32x32/apps/org.ex.App.png");

  EXPECT_EQ(joinSummaryDescription("S", "D"), "S\n\nD");
  EXPECT_EQ(joinSummaryDescription("S", ""), "S");
  EXPECT_EQ(joinSummaryDescription("", "D"), "D");
}

TEST_F(TreeTest, MetadataReachedThroughALinkOutOfTheTreeIsSkipped) {
  Write(fs::Join(root_, "x.metainfo.xml"), "<component><id>x</id></component>");
  Link("usr/share/metainfo/x.metainfo.xml", fs::Join(root_, "x.metainfo.xml"));
  EXPECT_FALSE(extractEmbeddedAppStream(Open()));
  File("usr/share/metainfo/y.metainfo.xml", "<broken");
  // A malformed file also yields no metadata, while the link out of the tree is still skipped.
  EXPECT_FALSE(extractEmbeddedAppStream(Open()));
}

TEST_F(TreeTest, UpdateInformationFromTheUpdInfoSection) {
  const std::string file = fs::Join(root_, "App.AppImage");
  const std::string info = "gh-releases-zsync|owner|repo|latest|App-*x86_64.AppImage.zsync";
  ASSERT_TRUE(fs::WriteFileAtomic(file, testing::ElfStub(info), 0755));
  EXPECT_EQ(readEmbeddedUpdateInfo(Bg(), file), info);
  // Information behind more output than is searched is not found.
  std::string padded;
  while (padded.size() <= kUpdInfoOutputLimit) padded += std::string("pad\0", 4);
  ASSERT_TRUE(fs::WriteFileAtomic(file, testing::ElfStub(padded + info), 0755));
  EXPECT_EQ(readEmbeddedUpdateInfo(Bg(), file), "");
  ASSERT_TRUE(fs::WriteFileAtomic(file, "not elf", 0755));
  EXPECT_EQ(readEmbeddedUpdateInfo(Bg(), file), "");

  EXPECT_EQ(matchUpdateInfo("junk zsync|https://h/a.AppImage.zsync\nmore"),
            "zsync|https://h/a.AppImage.zsync");
  // "zsync|" is found inside other text, but not when it is directly preceded by another letter,
  // as in "xzsync".
  EXPECT_EQ(matchUpdateInfo("xzsync|https://h/a.zsync"), "");
  EXPECT_EQ(matchUpdateInfo("gh-releases-zsync|a|b|latest|x.zsync"),
            "gh-releases-zsync|a|b|latest|x.zsync");
  // gh-releases-zsync requires all five fields; with only four nothing matches.
  EXPECT_EQ(matchUpdateInfo("gh-releases-zsync|a|b|x.zsync"), "");

  auto p = defaultProviders()->ForEmbedded(info);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->provider, "github");
  // The config is JSON holding the provider and the embedded information unchanged.
  EXPECT_EQ(p->config, R"({"provider":"github","embedded":")" + info + "\"}");
}

}  // namespace
}  // namespace vendaro::appimage
