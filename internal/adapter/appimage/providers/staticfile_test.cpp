/*
 * Tests StaticFile and Zsync against two local servers. A ForgeServer fixture gives one path a
 * Content-Length of 5000, and a bare TCP server answers 200 with no length at all. The cases trace
 * how a config becomes DownloadURL, ZsyncURL and Size, and how each size then feeds the update
 * test. Empty configs must fail. Zsync is checked to resolve without a request and to report no
 * update.
 */
#include "internal/adapter/appimage/providers/staticfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/providers/forge_test_server.hpp"
#include "internal/adapter/appimage/providers/tcp_test_server.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::appimage::providers {
namespace {

using platform::Context;
using platform::http::httptest::Reply;

struct Fixture : ForgeServer {
  Fixture() {
    // The body is empty but the header states 5000, so a HEAD reports that size without any
    // content being sent.
    Reply sized{200, {}, ""};
    sized.headers.Add("Content-Length", "5000");
    replies["/dl/App.AppImage"] = sized;
  }
  // Answers every request without a Content-Length.
  TcpServer unsized{[](int fd) {
    (void)TcpServer::ReadUntil(fd, "\r\n\r\n");
    // The answer has no Content-Length and closes the connection, so headContentLength gives -1.
    TcpServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  }};
  std::string At(const std::string& path) const { return server->URL() + path; }
  StaticFile static_file;
};

TEST(StaticFile, EmbeddedZsyncInformation) {
  Fixture f;
  const auto info = f.static_file.Resolve(testkit::Background(),
                                          {.Embedded = "zsync|" + f.At("/dl/App.AppImage.zsync")});
  ASSERT_TRUE(info.has_value()) << info.error().What();
  EXPECT_EQ(info->DownloadURL, f.At("/dl/App.AppImage"));
  EXPECT_EQ(info->ZsyncURL, f.At("/dl/App.AppImage.zsync"));
  EXPECT_EQ(info->Size, 5000);
  EXPECT_EQ(info->Version, "");
  // Only the HEAD for the download is sent, and Resolve never fetches the .zsync file itself.
  EXPECT_EQ(f.Targets(), std::vector<std::string>{"HEAD /dl/App.AppImage"});

  // Information that does not end in ".zsync" is the download itself.
  const auto whole = f.static_file.Resolve(testkit::Background(),
                                           {.Embedded = "zsync|" + f.At("/dl/App.AppImage")});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->DownloadURL, f.At("/dl/App.AppImage"));
}

TEST(StaticFile, UrlSizesAndTheUpdateTest) {
  Fixture f;
  const auto ctx = testkit::Background();
  struct Case {
    std::string url;
    int64_t want_size;
    int64_t current;
    bool want_update;
  };
  // Traced through sizeRule: 5000 against 4000 differs, so it is an update. 5000 against 5000 is
  // equal. Current 0 is unknown. In the last three rows the resolved size is -1 or 0, which is
  // unknown, so none is an update.
  const std::vector<Case> cases = {
      {f.At("/dl/App.AppImage"), 5000, 4000, true},
      {f.At("/dl/App.AppImage"), 5000, 5000, false},
      {f.At("/dl/App.AppImage"), 5000, 0, false},
      {"http://" + f.unsized.Address() + "/App.AppImage", -1, 4000,
       false},                                              // no Content-Length: never an update
      {f.At("/dl/Missing.AppImage"), 0, 4000, false},       // a 404 is a failed request
      {"http://127.0.0.1:1/App.AppImage", 0, 4000, false},  // a failed request is size 0
  };
  for (const auto& c : cases) {
    // Resolve succeeds in every case, even the 404 and the refused port, because a failed HEAD
    // only zeroes the size.
    const auto info = f.static_file.Resolve(ctx, {.URL = c.url});
    ASSERT_TRUE(info.has_value()) << c.url << ": " << info.error().What();
    EXPECT_EQ(info->DownloadURL, c.url);
    EXPECT_EQ(info->ZsyncURL, "");
    EXPECT_EQ(info->Size, c.want_size) << c.url;
    // IsUpdateAvailable calls Resolve again, so each case sends a second HEAD.
    EXPECT_EQ(f.static_file.IsUpdateAvailable(ctx, {.URL = c.url}, {.Size = c.current}).value(),
              c.want_update)
        << c.url;
  }
  // An empty config has neither Embedded nor URL, so Resolve fails before any request, and
  // IsUpdateAvailable passes that failure on.
  const auto missing = f.static_file.Resolve(ctx, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "static: missing url");
  EXPECT_FALSE(f.static_file.IsUpdateAvailable(ctx, {}, {.Size = 1}).has_value());
}

TEST(Zsync, NoRequestAndNoUpdate) {
  Zsync zsync;
  const auto ctx = testkit::Background();
  // Zsync sends nothing, so the address is never contacted and resolution still succeeds.
  const auto info = zsync.Resolve(ctx, {.URL = "http://127.0.0.1:1/x/App.AppImage"});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->DownloadURL, "http://127.0.0.1:1/x/App.AppImage");
  EXPECT_EQ(info->ZsyncURL, "http://127.0.0.1:1/x/App.AppImage.zsync");
  EXPECT_EQ(info->Size, 0);
  // The resolved Size is 0, so the answer is false whatever the current size is.
  EXPECT_FALSE(
      zsync.IsUpdateAvailable(ctx, {.URL = "http://127.0.0.1:1/x/App.AppImage"}, {.Size = 5})
          .value());
  const auto missing = zsync.Resolve(ctx, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "zsync: missing url");
}

}  // namespace
}  // namespace vendaro::appimage::providers
