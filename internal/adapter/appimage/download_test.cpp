// Downloads under hostile servers: limits, digests and the secrets in URLs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>

#include "internal/adapter/appimage/install_fixture_test.hpp"
#include "internal/platform/log.hpp"
#include "internal/testkit/bound.hpp"

namespace vendaro::appimage {
namespace {

using testing::Bg;
using testing::ErrText;
using testing::Exists;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = platform::fs;
namespace httptest = platform::http::httptest;

class DownloadTest : public testing::InstallTest {
 protected:
  // Holds the answer until the server stops.
  static httptest::Reply Silent(const httptest::ReceivedRequest&, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return {};
  }
};

TEST_F(DownloadTest, SilentAndStallingServersFailWithinTheLimits) {
  backend_->setTransferLimits({.connect = std::chrono::seconds(5),
                               .headers = std::chrono::milliseconds(200),
                               .stall = std::chrono::milliseconds(200)});
  auto silent = httptest::Server::Start(Silent);
  auto stalling = httptest::Server::Start([](const httptest::ReceivedRequest&, std::stop_token) {
    httptest::Reply r;
    r.body = std::string(100000, 'a');
    r.hold_after = 5000;
    return r;
  });
  ASSERT_TRUE(silent && stalling);
  const std::pair<std::string, std::string> cases[] = {
      {(*silent)->URL() + "/Silent-1.0.AppImage", "timeout awaiting response headers"},
      {(*stalling)->URL() + "/Stall-1.0.AppImage", "stalled"},
  };
  for (const auto& [url, want] : cases) {
    auto call = std::async(std::launch::async, [&] { return backend_->Install(Bg(), "op", url); });
    ASSERT_EQ(call.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready) << url;
    EXPECT_THAT(ErrText(call.get()), HasSubstr(want));
  }
  ExpectNoLeftovers();
}

// While the body streams in, the staged file is the daemon's alone.
TEST_F(DownloadTest, TheStagingFileIsPrivateWhileItDownloads) {
  auto holding = httptest::Server::Start([](const httptest::ReceivedRequest&, std::stop_token) {
    httptest::Reply r;
    r.body = std::string(100000, 'a');
    r.hold_after = 5000;
    return r;
  });
  ASSERT_TRUE(holding);
  auto [ctx, cancel] = platform::WithCancel(Bg());
  auto call = std::async(std::launch::async, [&, c = ctx] {
    return backend_->Install(c, "op", (*holding)->URL() + "/Held-1.0.AppImage");
  });
  EXPECT_TRUE(emitter_->WaitUntil([](const std::vector<testkit::Signal>& signals) {
    for (const auto& s : signals) {
      if (s.status == "downloading Held") return true;
    }
    return false;
  }));
  struct stat st;
  ASSERT_EQ(::stat(fs::Join(AppsDir(), "Held.AppImage.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  cancel();
  ASSERT_EQ(call.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready);
  EXPECT_THAT(ErrText(call.get()), HasSubstr("context canceled"));
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, ADigestFromTheReleaseMustMatch) {
  const std::string image = ToolImage();
  const std::string url = Serve("/gh/Tool.AppImage", image);
  CatalogEntry("Tool", "", "own/tool");
  providers_->github["own/tool"] = Release{url, "", "2.0", std::string(64, 'a')};
  // Refused every time: the URL of a download that failed its check is not kept.
  for (const char* op : {"op", "op-again"}) {
    EXPECT_THAT(ErrText(backend_->Install(Bg(), op, "Tool")), HasSubstr("sha256 mismatch"));
    EXPECT_FALSE(backend_->lookupInstalledFull("Tool"));
    EXPECT_FALSE(Exists(fs::Join(AppsDir(), "Tool.AppImage")));
    ExpectNoLeftovers();
  }

  // The digest of the served file itself (upper case as some services write it) passes.
  platform::process::Command cmd;
  cmd.program = "sha256sum";
  cmd.args = {fs::Join(root_, "images/i1.AppImage")};
  auto digest = platform::process::Output(Bg(), cmd);
  ASSERT_TRUE(digest);
  std::string hex = digest->substr(0, 64);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  providers_->github["own/tool"] = Release{url, "", "2.0", hex};
  EXPECT_TRUE(backend_->Install(Bg(), "op2", "Tool")) << "install failed";
}

TEST_F(DownloadTest, APasswordInTheURLIsNeverShown) {
  platform::CapturingLogger log;
  const auto previous = platform::Logger::Default();
  platform::Logger::SetDefault(log.logger());
  const std::string base = server_->URL();
  const std::string secret = "http://alice:S3CRET@" + base.substr(7);
  const std::string cases[] = {
      secret + "/Missing-1.0.AppImage",                  // a status other than 200
      "http://alice:S3CRET@127.0.0.1:1/A-1.0.AppImage",  // a failed exchange
  };
  for (const auto& url : cases) {
    auto st = backend_->Install(Bg(), "op", url);
    ASSERT_FALSE(st) << url;
    EXPECT_THAT(st.error().What(), Not(HasSubstr("S3CRET")));
    EXPECT_THAT(st.error().What(), HasSubstr("alice:xxxxx@"));
  }
  platform::Logger::SetDefault(previous);
  for (const auto& s : emitter_->SignalsFor("op")) {
    EXPECT_THAT(s.status + s.error, Not(HasSubstr("S3CRET")));
  }
  for (const auto& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("S3CRET")));
}

// A server that sends its headers and then a byte now and then: the transfer fails as too
// slow, and the name is free again at once.
TEST_F(DownloadTest, ATrickleFailsAsTooSlow) {
  backend_->setTransferLimits(
      {.connect = std::chrono::seconds(5),
       .headers = std::chrono::seconds(5),
       .stall = std::chrono::seconds(5),
       .minRate = {.floor_bytes = 1024, .window = std::chrono::milliseconds(300)}});
  auto trickling = httptest::Server::Start([](const httptest::ReceivedRequest&, std::stop_token) {
    httptest::Reply r;
    r.body = std::string(100000, 'a');
    r.trickle = std::chrono::milliseconds(20);
    return r;
  });
  ASSERT_TRUE(trickling);
  auto [ctx, cancel] = platform::WithCancel(Bg());
  auto call = std::async(std::launch::async, [&, c = ctx] {
    return backend_->Install(c, "op", (*trickling)->URL() + "/Slow-1.0.AppImage");
  });
  const bool ended = call.wait_for(testkit::Bound(testkit::kBound)) == std::future_status::ready;
  cancel();  // a trickle that is not caught is still ended
  ASSERT_TRUE(ended) << "the trickle held the install";
  EXPECT_THAT(ErrText(call.get()), HasSubstr("transfer too slow"));
  EXPECT_EQ(backend_->waitingFor("Slow"), 0u);
  EXPECT_THAT(ErrText(backend_->Uninstall(Bg(), "op", "Slow")), HasSubstr("not"));
  ExpectNoLeftovers();
}

// A server that sends more than any AppImage holds, with its length announced or in chunks
// of no announced length, and a local file as large: the copy ends at the limit and leaves
// nothing behind.
TEST_F(DownloadTest, ABodyBeyondTheLimitIsRefused) {
  constexpr uint64_t kLimit = 256 << 10;
  transferLimits limits;
  limits.maxBytes = kLimit;
  backend_->setTransferLimits(limits);
  // A valid image followed by padding: installed whole, were it not for its size.
  const std::string body = ToolImage() + std::string(2 * kLimit, '\0');
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 4096) {
    const std::string piece = body.substr(at, 4096);
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto server = httptest::Server::Start([&](const httptest::ReceivedRequest& req, std::stop_token) {
    httptest::Reply r;
    if (req.target.starts_with("/chunked/")) {
      r.headers.Add("Transfer-Encoding", "chunked");  // no length announced
      r.body = chunked;
    } else {
      r.body = body;
    }
    return r;
  });
  ASSERT_TRUE(server);
  // A local file beyond the limit, sparse so that it takes no room itself.
  const std::string sparse = fs::Join(root_, "images/Sparse.AppImage");
  testing::Write(sparse, body);
  ASSERT_EQ(::truncate(sparse.c_str(), off_t(8) << 20), 0);
  for (const std::string name : {"Big", "Chunked", "Sparse"}) {
    SCOPED_TRACE(name);
    const std::string path = (name == "Chunked" ? "/chunked/" : "/") + name + "-1.0.AppImage";
    const bool local = name == "Sparse";
    const auto st = backend_->Install(Bg(), "op", local ? sparse : (*server)->URL() + path);
    EXPECT_THAT(ErrText(st),
                HasSubstr(local ? "larger than 262144 bytes" : "body larger than 262144 bytes"));
    EXPECT_FALSE(backend_->lookupInstalledFull(name));
    EXPECT_FALSE(Exists(fs::Join(AppsDir(), name + ".AppImage")));
    ExpectNoLeftovers();
  }
}

}  // namespace
}  // namespace vendaro::appimage
