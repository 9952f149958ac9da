// Installs of images built to exhaust the daemon: integration reads only what it needs, in
// place and within its limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "internal/adapter/appimage/install_fixture_test.hpp"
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

}  // namespace
}  // namespace vendaro::appimage
