#include "internal/adapter/appimage/providers/ftp.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/adapter/appimage/alloc_probe_test.hpp"
#include "internal/adapter/appimage/providers/ftp_test_server.hpp"
#include "internal/adapter/appimage/providers/ftp_url.hpp"
#include "internal/adapter/appimage/providers/registry.hpp"
#include "internal/adapter/appimage/providers/tcp_test_server.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/process/process.hpp"
#include "internal/testkit/bound.hpp"
#include "internal/testkit/hostile_json.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::appimage::providers {
namespace {

using platform::Context;
using ::testing::StartsWith;
namespace process = platform::process;
namespace fs = platform::fs;

TEST(FTP, ListsTheDirectoryAndTakesTheGreatestName) {
  PyFtpServer server;
  ASSERT_GT(server.Port(), 0);
  const auto ctx = testkit::Background();
  FTP ftp;
  struct Case {
    std::string path, pattern;
    std::string want;  // the download URL's path, or the error
  };
  const std::vector<Case> cases = {
      {"/pub/app", "", "/pub/app/App-1.10.AppImage"},  // digit runs as numbers: 10 after 9
      {"/pub/app/", "*.TXT", "/pub/app/readme.txt"},
      {"/pub/x/../spaced/", "", "/pub/spaced/My%20App-2.AppImage"},
      {"/pub/app", "*.zip", R"(ftp: no asset matching "*.zip" under /pub/app)"},
      {"/pub", "", R"(ftp: no asset matching "" under /pub)"},  // directories are names too
      {"/nope", "", "ftp cwd /nope: 550 "},
  };
  for (const auto& c : cases) {
    const auto info = ftp.Resolve(ctx, {.URL = server.URL(c.path), .AssetPattern = c.pattern});
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(info.has_value()) << c.path << ": " << info.error().What();
      EXPECT_EQ(info->DownloadURL, server.URL(c.want));
      EXPECT_EQ(info->ZsyncURL, "");
      EXPECT_EQ(info->Version, "");
      EXPECT_EQ(info->Size, 0);
    } else {
      ASSERT_FALSE(info.has_value()) << c.path;
      EXPECT_THAT(info.error().What(), StartsWith(c.want));
    }
  }
  const Config cfg{.URL = server.URL("/pub/app")};
  EXPECT_FALSE(ftp.IsUpdateAvailable(ctx, cfg, {.Path = "/apps/App-1.10.AppImage"}).value());
  EXPECT_TRUE(ftp.IsUpdateAvailable(ctx, cfg, {.Path = "/apps/App-1.9.AppImage"}).value());
  // The installed file keeps the install name; the name it was fetched under counts.
  const Current fetched{.Path = "/apps/App.AppImage",
                        .SourceURL = server.URL("/pub/app/App-1.10.AppImage")};
  EXPECT_FALSE(ftp.IsUpdateAvailable(ctx, cfg, fetched).value());
  EXPECT_FALSE(ftp.IsUpdateAvailable(ctx, {.URL = server.URL("/nope")}, {}).has_value());
}

// A scripted server: the banner, then one reply per command; the commands are kept.
struct ScriptedServer {
  std::mutex mu;
  std::vector<std::string> commands;
  std::string banner;
  std::vector<std::string> replies;
  TcpServer tcp{[this](int fd) {
    TcpServer::Send(fd, banner);
    for (const auto& reply : replies) {
      const std::string line = TcpServer::ReadUntil(fd, "\r\n");
      if (line.empty()) return;
      {
        std::lock_guard lock(mu);
        commands.push_back(line.substr(0, line.find("\r\n")));
      }
      TcpServer::Send(fd, reply);
    }
    (void)TcpServer::ReadUntil(fd, "\r\n\r\n");  // until the client hangs up
  }};
};

// A scripted server's replies up to a listing from the data server on port, and after.
void ScriptListing(ScriptedServer& s, int port, const std::string& after) {
  s.banner = "220 ready\r\n";
  s.replies = {
      "331 password please\r\n", "230 in\r\n", "250 ok\r\n",
      fmt::format("227 Entering Passive Mode (127,0,0,1,{},{})\r\n", port / 256, port % 256),
      "150 here\r\n" + after};
}

// The login is refused, and CWD is still sent: its reply is the failure reported.
TEST(FTP, RefusedLoginShowsAtCwd) {
  ScriptedServer s;
  s.banner = "220-Welcome\r\n220 ready\r\n";
  s.replies = {"331 password please\r\n", "530 not you\r\n", "550 No such directory.\r\n"};
  const auto info =
      FTP().Resolve(testkit::Background(), {.URL = "ftp://" + s.tcp.Address() + "/x"});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().What(), "ftp cwd /x: 550 No such directory.");
  std::lock_guard lock(s.mu);
  EXPECT_THAT(s.commands,
              ::testing::ElementsAre("USER anonymous", "PASS vendaro@velmora.io", "CWD /x"));
}

// A PASV reply naming another host is taken for its port only: the data connection goes to
// the host of the control connection.
TEST(FTP, DataConnectionGoesToTheControlHost) {
  TcpServer data([](int fd) { TcpServer::Send(fd, "App-2.AppImage\r\n"); });
  ScriptedServer s;
  s.banner = "220 ready\r\n";
  const int port = data.Port();
  s.replies = {
      "331 password please\r\n", "230 in\r\n", "250 ok\r\n",
      fmt::format("227 Entering Passive Mode (192,0,2,7,{},{})\r\n", port / 256, port % 256),
      "150 here\r\n226 done\r\n"};
  auto [ctx, cancel] =
      platform::WithTimeout(testkit::Background(), testkit::Bound(testkit::kBound));
  const auto info = FTP().Resolve(ctx, {.URL = "ftp://" + s.tcp.Address() + "/pub"});
  cancel();
  ASSERT_TRUE(info.has_value()) << info.error().What();
  EXPECT_EQ(info->DownloadURL, "ftp://" + s.tcp.Address() + "/pub/App-2.AppImage");
}

// A listing counts only when the server confirms it: one cut short would offer an older
// file as the newest.
TEST(FTP, AListingCutShortIsNoListing) {
  TcpServer data([](int fd) { TcpServer::Send(fd, "App-1.AppImage\r\n"); });
  const int port = data.Port();
  struct Case {
    std::string end, want;  // the reply after the listing; the download URL's name or the error
  };
  const std::vector<Case> cases = {
      {"226 done", "App-1.AppImage"},
      {"426 Connection closed; transfer aborted.",
       "ftp list: 426 Connection closed; transfer aborted."},
      {"451 Local error.", "ftp list: 451 Local error."},
  };
  for (const auto& c : cases) {
    ScriptedServer s;
    ScriptListing(s, port, c.end + "\r\n");
    auto [ctx, cancel] =
        platform::WithTimeout(testkit::Background(), testkit::Bound(testkit::kBound));
    const auto info = FTP().Resolve(ctx, {.URL = "ftp://" + s.tcp.Address() + "/pub"});
    cancel();
    const std::string got = info ? fs::Base(info->DownloadURL) : info.error().What();
    EXPECT_EQ(got, c.want) << c.end;
  }
}

// A listing of many short names costs the resolution no more than its newest name:
// kept as a list, each name would cost some ten times its line.
TEST(FTP, AListingOfManyNamesKeepsOnlyTheNewest) {
  const std::string listing = testkit::Repeated("a\r\n", 1 << 18) + "b\r\n";
  TcpServer data([&](int fd) { TcpServer::Send(fd, listing); });
  const int port = data.Port();
  ScriptedServer s;
  ScriptListing(s, port, "226 done\r\n");
  auto [ctx, cancel] =
      platform::WithTimeout(testkit::Background(), testkit::Bound(testkit::kBound));
  platform::Result<UpdateInfo> info = platform::Fail("not run");
  int64_t peak = 0;
  {
    appimage::testing::allocProbe probe;
    info = FTP().Resolve(ctx, {.URL = "ftp://" + s.tcp.Address() + "/pub", .AssetPattern = "?"});
    peak = probe.peak();
  }
  cancel();
  ASSERT_TRUE(info.has_value()) << info.error().What();
  EXPECT_EQ(fs::Base(info->DownloadURL), "b");
  const auto size = static_cast<int64_t>(listing.size());
  EXPECT_LT(peak, size) << "peak " << peak << " for a listing of " << size;
}

// The file the provider resolved is fetched over the same kind of exchange.
TEST(FTP, DownloadsTheResolvedFile) {
  PyFtpServer server;
  ASSERT_GT(server.Port(), 0);
  const auto ctx = testkit::Background();
  const auto info = FTP().Resolve(ctx, {.URL = server.URL("/pub/spaced")});
  ASSERT_TRUE(info.has_value()) << info.error().What();
  int64_t length = -2;
  std::string got;
  auto st = FTPDownload(
      ctx, info->DownloadURL, {},
      [&](int64_t n) {
        length = n;
        return platform::Ok();
      },
      [&](std::string_view piece) {
        got += piece;
        return platform::Ok();
      });
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(length, 1);
  EXPECT_EQ(got, "x");
  auto missing = FTPDownload(
      ctx, server.URL("/pub/app/none.AppImage"), {}, [](int64_t) { return platform::Ok(); },
      [](std::string_view) { return platform::Ok(); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().What(), StartsWith("ftp retr: 550 "));
}

// A data connection that sends a byte now and then fails as too slow, long before the file
// would be whole.
TEST(FTP, ATrickleFailsAsTooSlow) {
  TcpServer data([](int fd) {
    for (int i = 0; i < 100000; ++i) {
      if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) return;  // the client hung up
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ScriptedServer s;
  s.banner = "220 ready\r\n";
  const int port = data.Port();
  s.replies = {
      "331 password please\r\n",
      "230 in\r\n",
      "200 binary\r\n",
      "213 100000\r\n",
      fmt::format("227 Entering Passive Mode (127,0,0,1,{},{})\r\n", port / 256, port % 256),
      "150 here\r\n"};
  ftpTimeouts t;
  t.minRate = {.floor_bytes = 1024, .window = std::chrono::milliseconds(300)};
  auto [ctx, cancel] =
      platform::WithTimeout(testkit::Background(), testkit::Bound(testkit::kBound));
  const auto st = FTPDownload(
      ctx, "ftp://" + s.tcp.Address() + "/pub/App.AppImage", t,
      [](int64_t) { return platform::Ok(); }, [](std::string_view) { return platform::Ok(); });
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "ftp retr: transfer too slow");
}

// A listing that sends a short line now and then, each well within the reply time-out, fails
// as too slow instead of going on for ever.
TEST(FTP, ATrickledListingFailsAsTooSlow) {
  TcpServer data([](int fd) {
    for (int i = 0; i < 1000000; ++i) {
      if (::send(fd, "a\r\n", 3, MSG_NOSIGNAL) != 3) return;       // the client hung up
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the server's pace
    }
  });
  ScriptedServer s;
  ScriptListing(s, data.Port(), "");
  SetFTPTimeouts({.minRate = {.floor_bytes = 1024, .window = std::chrono::milliseconds(300)}});
  // Only detects a hang: without the floor the listing goes on until this deadline.
  auto [ctx, cancel] =
      platform::WithTimeout(testkit::Background(), testkit::Bound(testkit::kBound));
  const auto info = FTP().Resolve(ctx, {.URL = "ftp://" + s.tcp.Address() + "/pub"});
  cancel();
  SetFTPTimeouts({});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().What(), "ftp list: transfer too slow");
}

// A reply that trickles in byte by byte still has only the reply time-out as a whole.
TEST(FTP, AReplyIsBoundedAsAWhole) {
  TcpServer trickle([](int fd) {
    for (char c : std::string(200, '2')) {
      TcpServer::Send(fd, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server's pace
    }
  });
  SetFTPTimeouts({.dial = std::chrono::seconds(5), .reply = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  const auto info = FTP().Resolve(testkit::Background(), {.URL = "ftp://" + trickle.Address()});
  SetFTPTimeouts({});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().What(), "ftp banner: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A multi-line reply of many long lines is refused as a whole, so that its text does not
// become an error text of hundreds of KiB.
TEST(FTP, AReplyOfManyLongLinesIsTooLong) {
  ScriptedServer s;
  s.banner = "220 ready\r\n";
  s.replies = {"331 password please\r\n", "230 in\r\n",
               "550-" + testkit::Repeated(std::string(1000, 'x') + "\r\n", 200) + "550 end\r\n"};
  const auto info =
      FTP().Resolve(testkit::Background(), {.URL = "ftp://" + s.tcp.Address() + "/x"});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().What().substr(0, 200), "ftp cwd /x: reply too long");
}

TEST(FTP, ConnectionFailures) {
  ScriptedServer busy;
  busy.banner = "421 Too many users\r\n";
  auto info = FTP().Resolve(testkit::Background(), {.URL = "ftp://" + busy.tcp.Address() + "/"});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().What(), "ftp banner: 421 Too many users");

  // A server that never greets: the caller's deadline ends the wait. The deadline leaves the
  // loopback dial ample time on a loaded machine, so that it is the banner that waits.
  ScriptedServer silent;
  auto [ctx, cancel] =
      platform::WithTimeout(testkit::Background(), testkit::Bound(std::chrono::seconds(2)));
  info = FTP().Resolve(ctx, {.URL = "ftp://" + silent.tcp.Address() + "/"});
  cancel();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().What(), "ftp banner: context deadline exceeded");

  info = FTP().Resolve(testkit::Background(), {.URL = "ftp://127.0.0.1:1/"});
  ASSERT_FALSE(info.has_value());
  EXPECT_THAT(info.error().What(), StartsWith("ftp dial: dial tcp 127.0.0.1:1: connect: "));
}

TEST(FTP, RefusedBeforeConnecting) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"", "ftp: missing url"},
      {"http://127.0.0.1/pub", "ftp: scheme must be ftp://"},
      {"127.0.0.1/pub", "ftp: scheme must be ftp://"},
      {"ftp://h:x1/", R"(ftp url: parse "ftp://h:x1/": invalid port ":x1" after host)"},
      {"ftp://h/%zz", R"(ftp url: parse "ftp://h/%zz": invalid URL escape "%zz")"},
      {"ftp://h/a\nb",
       R"(ftp url: parse "ftp://h/a\nb": net/url: invalid control character in URL)"},
      {"ftp://h/a%0D%0ADELE%20b", R"(ftp: invalid character in path "/a\r\nDELE b")"},
  };
  for (const auto& c : cases) {
    const auto info = FTP().Resolve(testkit::Background(), {.URL = c.url});
    ASSERT_FALSE(info.has_value()) << c.url;
    EXPECT_EQ(info.error().What(), c.want);
  }
}

TEST(FTP, PasvReplies) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"Entering Passive Mode (10,0,0,5,4,1)", "10.0.0.5:1025"},
      {"Entering Passive Mode (192,168,1,20,195,80).", "192.168.1.20:50000"},
      {"=(127,0,0,1,x,7)", "127.0.0.1:7"},  // a field without a number counts as 0
      {"Entering Passive Mode 10,0,0,5,4,1", "malformed PASV: Entering Passive Mode 10,0,0,5,4,1"},
      {"oops )(", "malformed PASV: oops )("},
      {"Entering Passive Mode (10,0,0,5,4)",
       "malformed PASV body: Entering Passive Mode (10,0,0,5,4)"},
      {"(1,2,3,4,2147483647,2147483647)", "malformed PASV port: (1,2,3,4,2147483647,2147483647)"},
      {"(1,2,3,4,256,0)", "malformed PASV port: (1,2,3,4,256,0)"},
      {"(1,2,3,4,-1,300)", "malformed PASV port: (1,2,3,4,-1,300)"},
  };
  for (const auto& c : cases) {
    const auto got = parsePASV(c.text);
    EXPECT_EQ(got.has_value() ? *got : got.error().What(), c.want) << c.text;
  }
  EXPECT_EQ(controlAddress("ftp.example.org"), "ftp.example.org:21");
  EXPECT_EQ(controlAddress("ftp.example.org:2121"), "ftp.example.org:2121");
}

TEST(FTP, UrlOfTheChosenFile) {
  const auto u = parseURL("FTP://user@h:21/pub/a%20b?x=1").value();
  EXPECT_EQ(u.scheme, "ftp");
  EXPECT_EQ(u.host, "h:21");
  EXPECT_EQ(u.path, "/pub/a b");
  EXPECT_EQ(withPath(u, "/pub/a b//./c/../App (1).AppImage"),
            "ftp://user@h:21/pub/a%20b/App%20%281%29.AppImage?x=1");
}

TEST(Registry, AllProvidersInOrder) {
  std::vector<std::string> names, prefixes;
  for (const auto& p : All()) {
    names.push_back(p->Name());
    prefixes.push_back(p->EmbeddedPrefix());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("static", "github", "gitlab", "codeberg", "forgejo",
                                            "ftp", "zsync"));
  EXPECT_THAT(prefixes, ::testing::ElementsAre("zsync|", "gh-releases-zsync|", "", "", "", "", ""));
  for (const auto& name : names) EXPECT_EQ(ByName(name).value()->Name(), name);

  const auto zsync = ForEmbedded("  zsync|https://example.org/App.AppImage.zsync\n");
  ASSERT_NE(zsync, nullptr);
  EXPECT_EQ(zsync->Name(), "static");
  EXPECT_EQ(ForEmbedded("gh-releases-zsync|a|b|latest|x.zsync")->Name(), "github");
  EXPECT_EQ(ForEmbedded("zsync"), nullptr);
  EXPECT_EQ(ForEmbedded("x zsync|u"), nullptr);
}

}  // namespace
}  // namespace vendaro::appimage::providers
