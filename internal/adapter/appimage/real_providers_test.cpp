// The backend with the built-in update providers against loopback services: a GitHub-style
// release interface on the test's HTTP server and an anonymous FTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/providers/ftp_test_server.hpp"
#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/adapter/appimage/versions_fixture_test.hpp"
#include "internal/platform/json.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
using testing::Bg;
using testing::ErrText;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RealProvidersTest : public testing::VersionsTest {
 protected:
  void SetUp() override {
    VersionsTest::SetUp();
    saved_ = providers::CurrentEndpoints();
    providers::SetEndpoints({.github_api_base = server_->URL()});
    real_ = Build(2, "error");  // no fake: the registry's providers
  }
  void TearDown() override {
    providers::SetEndpoints(saved_);
    VersionsTest::TearDown();
  }
  // Tool at version v with the embedded GitHub update information; noise bytes that do
  // not compress make versions differ in size.
  std::string Asset(const std::string& v, size_t noise) {
    std::string payload(noise, '\0');
    uint32_t x = 2463534242u;
    for (char& c : payload) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    const std::string image =
        Image({{"tool.desktop",
                "[Desktop Entry]\nName=Tool\nExec=AppRun\nX-AppImage-Version=" + v + "\n"},
               {"payload", payload}},
              testing::kUpdInfo);
    bodies_[v] = image;
    return image;
  }
  // The repository own/tool has one release, v, with its AppImage and zsync file.
  void Release(const std::string& v, size_t noise) {
    const std::string file = "Tool-" + v + "-x86_64.AppImage";
    const std::string image = Asset(v, noise);
    const auto size = static_cast<int64_t>(image.size());
    const std::string url = Serve("/dl/" + file, image);
    const platform::Json release = {
        {"tag_name", "v" + v},
        {"name", v},
        {"draft", false},
        {"prerelease", false},
        {"assets",
         {{{"name", file}, {"browser_download_url", url}, {"size", size}},
          {{"name", file + ".zsync"}, {"browser_download_url", url + ".zsync"}, {"size", 10}}}}};
    Serve(kReleases, platform::DumpJson(platform::Json::array({release})));
  }
  size_t APIRequests() const {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.target == kReleases ? 1 : 0;
    return n;
  }

  static constexpr char kReleases[] = "/repos/own/tool/releases?per_page=30";
  providers::Endpoints saved_;
  std::shared_ptr<Adapter> real_;
};

TEST_F(RealProvidersTest, GitHubReleasesAreResolvedOncePerCheckAndAFailedUpdateKeepsTheOld) {
  Release("2.0", 0);
  CatalogEntry("Tool", "", "own/tool");
  ASSERT_TRUE(real_->Install(Bg(), "op", "Tool"));
  ExpectLaunchable("2.0");
  const auto row = real_->lookupInstalledFull("Tool").value();
  EXPECT_EQ(row.updateProvider, "github");
  EXPECT_THAT(row.zsyncURL, ::testing::EndsWith(".AppImage.zsync"));

  size_t before = APIRequests();
  EXPECT_THAT(real_->CheckUpdates(Bg()).value(), IsEmpty());  // same size: no update
  EXPECT_EQ(APIRequests(), before + 1);

  Release("3.0", 64 << 10);
  before = APIRequests();
  const auto updates = real_->CheckUpdates(Bg()).value();
  EXPECT_EQ(APIRequests(), before + 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].NewVersion, "3.0");

  {  // the new release's file is gone from the server
    std::lock_guard lock(mu_);
    files_.erase("/dl/Tool-3.0-x86_64.AppImage");
  }
  EXPECT_THAT(ErrText(real_->ApplyUpdate(Bg(), "up", "Tool")), HasSubstr("status 404"));
  ExpectLaunchable("2.0");
  Release("3.0", 64 << 10);
  ASSERT_TRUE(real_->ApplyUpdate(Bg(), "up", "Tool"));
  ExpectLaunchable("3.0");
}

TEST_F(RealProvidersTest, AnFtpSourceComparesTheNameTheFileWasFetchedUnder) {
  providers::PyFtpServer ftp;
  ASSERT_GT(ftp.Port(), 0);
  const std::string url = Serve("/pub/app/App-1.10.AppImage", Image({{"AppRun", "a"}}));
  ASSERT_TRUE(real_->Install(Bg(), "op", url));
  ASSERT_TRUE(real_->SetUpdateSource(
      Bg(), "App", R"({"provider":"ftp","url":")" + ftp.URL("/pub/app") + R"("})"));
  // The server's newest name is App-1.10.AppImage (10 after 9), the file App.AppImage came
  // from.
  EXPECT_THAT(real_->CheckUpdates(Bg()).value(), IsEmpty());

  ASSERT_TRUE(fs::WriteFileAtomic(fs::Join(ftp.Root(), "pub/app/App-2.0.AppImage"), "x", 0644));
  const auto updates = real_->CheckUpdates(Bg()).value();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].PackageID, "App");
}

}  // namespace
}  // namespace vendaro::appimage
