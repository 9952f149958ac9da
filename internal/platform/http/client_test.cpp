#include "internal/platform/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "internal/platform/http/httptest/server.hpp"
#include "internal/platform/test_waits.hpp"

namespace vendaro::platform::http {
namespace {

using httptest::ReceivedRequest;
using httptest::Reply;
using httptest::Server;
using ::testing::HasSubstr;

std::unique_ptr<Server> StartServer(httptest::Handler h) {
  auto s = Server::Start(std::move(h));
  EXPECT_TRUE(s.has_value()) << s.error().What();
  return std::move(*s);
}

Reply Echo(const ReceivedRequest& req, std::stop_token) {
  Reply r;
  r.headers.Add("X-Method", req.method);
  r.body = req.method + " " + req.target + " " + req.body;
  return r;
}

TEST(Client, MethodsSendAndReceive) {
  auto server = StartServer(Echo);
  Client client({.user_agent = "velmora-vendaro/0.1"});
  const auto ctx = Context::Background();

  struct Case {
    std::string method, body, want_body;
  };
  const std::vector<Case> cases = {
      {"GET", "", "GET /a?b=1 "},
      {"POST", "{\"q\":1}", "POST /a?b=1 {\"q\":1}"},
      {"HEAD", "", ""},
      {"DELETE", "", "DELETE /a?b=1 "},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server->URL() + "/a?b=1";
    req.body = c.body;
    req.headers.Add("Content-Type", "application/json");
    auto resp = client.Do(ctx, req);
    ASSERT_TRUE(resp.has_value()) << c.method << ": " << resp.error().What();
    EXPECT_EQ(resp->status, 200) << c.method;
    EXPECT_EQ(resp->body, c.want_body) << c.method;
    EXPECT_EQ(resp->headers.Get("x-method"), c.method) << c.method;
  }
  const auto seen = server->Requests();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), "velmora-vendaro/0.1");
  EXPECT_EQ(seen[1].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(seen[1].headers.Has("Expect"));
  // HEAD still reports the length of the body it would have had.
  Request head;
  head.method = "HEAD";
  head.url = server->URL() + "/abc";
  EXPECT_EQ(client.Do(ctx, head)->ContentLength(), int64_t(std::string("HEAD /abc ").size()));
}

TEST(Client, BasicAuthAndOwnUserAgent) {
  auto server = StartServer(Echo);
  Client client({.user_agent = "default-agent"});
  Request req;
  req.url = server->URL() + "/";
  req.basic_auth = BasicAuth{"user", "pa:ss"};
  req.headers.Add("User-Agent", "mine");
  ASSERT_TRUE(client.Do(Context::Background(), req).has_value());
  const auto seen = server->Requests().at(0);
  EXPECT_EQ(seen.headers.Get("Authorization"), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(seen.headers.Get("User-Agent"), "mine");
}

TEST(Client, RefusesBeforeSending) {
  auto server = StartServer(Echo);
  Client client;
  const auto ctx = Context::Background();
  struct Case {
    std::string url, header_name, header_value, want;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x", "", "",
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "", "", "unsupported protocol scheme \"file\""},
      {"no-scheme", "", "", "unsupported protocol scheme \"\""},
      {server->URL(), "X-A", "v\r\nX-Injected: 1", "invalid header field value for \"X-A\""},
      {server->URL(), "Bad Name", "v", "invalid header field name"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    if (!c.header_name.empty()) req.headers.Add(c.header_name, c.header_value);
    auto resp = client.Do(ctx, req);
    ASSERT_FALSE(resp.has_value()) << c.url;
    EXPECT_THAT(resp.error().What(), HasSubstr(c.want));
  }
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST(Client, RedirectsOnlyToHttp) {
  auto target = StartServer(Echo);
  auto server = StartServer([&](const ReceivedRequest& req, std::stop_token) {
    Reply r;
    r.status = 302;
    r.headers.Add("Location",
                  req.target == "/web" ? target->URL() + "/landed" : "file:///etc/passwd");
    return r;
  });
  Client client;
  auto ok = client.Get(Context::Background(), server->URL() + "/web");
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  EXPECT_EQ(ok->body, "GET /landed ");
  EXPECT_FALSE(client.Get(Context::Background(), server->URL() + "/file").has_value());

  Client no_follow({.max_redirects = 0});
  EXPECT_EQ(no_follow.Get(Context::Background(), server->URL() + "/web")->status, 302);
}

TEST(Client, BodyLimitAndSink) {
  auto server = StartServer([](const ReceivedRequest&, std::stop_token) {
    Reply r;
    r.body = std::string(100000, 'x');
    return r;
  });
  const auto ctx = Context::Background();
  auto too_large = Client({.max_body_bytes = 1000}).Get(ctx, server->URL());
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(Is(too_large.error(), ErrBodyTooLarge()));

  Request req;
  req.url = server->URL();
  int64_t got = 0, announced = 0;
  req.sink = [&](const Response& head, std::string_view chunk) -> Status {
    announced = head.ContentLength();
    got += static_cast<int64_t>(chunk.size());
    return Ok();
  };
  auto streamed = Client().Do(ctx, req);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_TRUE(streamed->body.empty());
  EXPECT_EQ(got, 100000);
  EXPECT_EQ(announced, 100000);

  const Error disk_full("disk full");
  req.sink = [&](const Response&, std::string_view) -> Status { return Fail(disk_full); };
  auto failed = Client().Do(ctx, req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), disk_full));
}

// A handler that reports it was reached and then holds the answer until the server stops.
struct Stall {
  std::promise<void> reached;
  Reply operator()(const ReceivedRequest&, std::stop_token stop) {
    reached.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return Reply{};
  }
};

TEST(Client, CancelAndTimeouts) {
  {
    auto stall = std::make_shared<Stall>();
    auto reached = stall->reached.get_future();
    auto server = StartServer(
        [stall](const ReceivedRequest& r, std::stop_token s) { return (*stall)(r, s); });
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto call =
        std::async(std::launch::async, [&, c = ctx] { return Client().Get(c, server->URL()); });
    ASSERT_EQ(reached.wait_for(test_waits::Bound(test_waits::kBound)), std::future_status::ready);
    cancel();
    ASSERT_EQ(call.wait_for(test_waits::Bound(test_waits::kBound)), std::future_status::ready);
    auto resp = call.get();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), ErrCanceled())) << resp.error().What();
  }
  struct Case {
    const char* name;
    Duration client_timeout;
    Duration ctx_timeout;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"client", std::chrono::milliseconds(200), Duration(0), ErrTimeout()},
      {"context", Duration(0), std::chrono::milliseconds(200), ErrDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    auto server =
        StartServer([](const ReceivedRequest& r, std::stop_token s) { return Stall()(r, s); });
    auto [ctx, cancel] = c.ctx_timeout.count() > 0
                             ? WithTimeout(Context::Background(), c.ctx_timeout)
                             : WithCancel(Context::Background());
    auto resp = Client({.timeout = c.client_timeout}).Get(ctx, server->URL());
    cancel();
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_TRUE(Is(resp.error(), c.want)) << c.name << ": " << resp.error().What();
  }
}

// A server that never answers, one that only ever sends interim answers and one that stops
// in the middle of the body fail within the client's limits, not the (absent) overall
// time-out. The context's deadline only keeps a failing test from hanging.
TEST(Client, HeaderAndStallLimits) {
  auto silent =
      StartServer([](const ReceivedRequest& r, std::stop_token s) { return Stall()(r, s); });
  auto interim = StartServer([](const ReceivedRequest&, std::stop_token) {
    Reply r;
    r.endless_interim = true;
    return r;
  });
  auto stalling = StartServer([](const ReceivedRequest&, std::stop_token) {
    Reply r;
    r.body = std::string(100000, 'b');
    r.hold_after = 1000;
    return r;
  });
  const ClientOptions limits{.header_timeout = std::chrono::milliseconds(200),
                             .stall_timeout = std::chrono::milliseconds(200)};
  struct Case {
    std::string url;
    const Error& want;
    int64_t want_bytes;
  };
  const std::vector<Case> cases = {
      {silent->URL(), ErrHeaderTimeout(), 0},
      {interim->URL(), ErrHeaderTimeout(), 0},
      {stalling->URL(), ErrStalled(), 1000},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    Request req;
    req.url = c.url;
    req.sink = [&](const Response&, std::string_view chunk) -> Status {
      got += static_cast<int64_t>(chunk.size());
      return Ok();
    };
    auto [ctx, cancel] = WithTimeout(Context::Background(), test_waits::Bound(test_waits::kBound));
    auto call = std::async(std::launch::async,
                           [&, bounded = ctx] { return Client(limits).Do(bounded, req); });
    ASSERT_EQ(call.wait_for(test_waits::Bound(2 * test_waits::kBound)), std::future_status::ready)
        << c.url;
    auto resp = call.get();
    cancel();
    ASSERT_FALSE(resp.has_value()) << c.url;
    EXPECT_TRUE(Is(resp.error(), c.want)) << resp.error().What();
    EXPECT_EQ(got, c.want_bytes);
  }
  EXPECT_THAT(Client(limits).Get(Context::Background(), stalling->URL()).error().What(),
              HasSubstr("stalled"));
}

TEST(Client, HttpsNeverRedirectsToHttp) {
  char tmpl[] = "/tmp/vendaro-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string ca = std::string(tmpl) + "/ca.pem";
  {
    auto plain = StartServer(Echo);
    auto tls = Server::StartTLS(ca, [&](const ReceivedRequest& req, std::stop_token) {
      if (req.target == "/landed") return Echo(req, {});
      Reply r;
      r.status = 302;
      r.headers.Add("Location", req.target == "/down" ? plain->URL() + "/x" : "/landed");
      return r;
    });
    ASSERT_TRUE(tls.has_value()) << tls.error().What();
    const Client client({.ca_file = ca});
    auto same = client.Get(Context::Background(), (*tls)->URL() + "/up");
    ASSERT_TRUE(same.has_value()) << same.error().What();
    EXPECT_EQ(same->body, "GET /landed ");
    auto down = client.Get(Context::Background(), (*tls)->URL() + "/down");
    ASSERT_FALSE(down.has_value());
    EXPECT_TRUE(Is(down.error(), ErrInsecureRedirect())) << down.error().What();
    EXPECT_EQ(plain->RequestCount(), 0u);
  }
  std::filesystem::remove_all(tmpl);
}

TEST(Client, ConnectionRefused) {
  std::string url;
  {
    auto server = StartServer(Echo);
    url = server->URL();
  }
  auto resp = Client().Get(Context::Background(), url + "/x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().What(), HasSubstr("Get \"" + url + "/x\": "));
}

TEST(Client, UnixSocket) {
  char tmpl[] = "/tmp/vendaro-http-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string sock = std::string(tmpl) + "/api.socket";
  {
    auto server = Server::StartUnix(sock, Echo);
    ASSERT_TRUE(server.has_value()) << server.error().What();
    auto resp =
        Client({.unix_socket_path = sock}).Get(Context::Background(), "http://localhost/v2/snaps");
    ASSERT_TRUE(resp.has_value()) << resp.error().What();
    EXPECT_EQ(resp->body, "GET /v2/snaps ");
  }
  std::filesystem::remove_all(tmpl);
}

TEST(Redacted, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@host/a?b=c", "https://user:xxxxx@host/a?b=c"},
      {"https://user@host/a", "https://user@host/a"},
      {"https://host/a@b:c", "https://host/a@b:c"},
      {"ftp://u:p:q@h:21/", "ftp://u:xxxxx@h:21/"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redacted(in), want) << in;
  // Errors name the request without its password.
  Request req;
  req.method = "GET";
  req.url = "http://u:secret@127.0.0.1:1/";
  auto r = Client().Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().find("secret"), std::string::npos) << r.error().What();
}

TEST(EscapePathSegment, KeepsOnlyUnreserved) {
  EXPECT_EQ(EscapePathSegment("org.gnome.Maps-2_x~"), "org.gnome.Maps-2_x~");
  EXPECT_EQ(EscapePathSegment("../a b/?#%"), "..%2Fa%20b%2F%3F%23%25");
}

}  // namespace
}  // namespace vendaro::platform::http
