/*
 * Checks Stats against a local HTTP server that picks each reply by the last path segment of the
 * request. Tests look at the count returned and at whether an answer is kept, which they measure
 * by counting the requests made for each path. A Fixture gives Stats a clock it can set through
 * StatsOptions::now, so tests can cross the ttl without waiting. The last test covers a service
 * that no longer listens and a context that has already ended.
 */
#include "internal/adapter/flathub/stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/platform/http/httptest/server.hpp"
#include "internal/testkit/hostile_json.hpp"

namespace vendaro::flathub {
namespace {

using platform::Context;
using platform::Time;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Server;
using namespace std::chrono_literals;

// A well-formed answer padded beyond the 1 MiB an answer may take.
const std::string& HugeAnswer() {
  // The body is built once, at first use. Its padding of 1 << 20 bytes alone reaches 1 MiB, so the
  // whole body is over the limit even though it is well-formed JSON with a count of 5.
  static const std::string body =
      R"({"installs_last_month": 5, "pad": ")" + std::string(1 << 20, 'x') + R"("})";
  return body;
}

// Answers by the id at the end of the path.
Reply Answer(const ReceivedRequest& req, std::stop_token) {
  // The text after the last slash is the id as sent. For "/api/v2/stats/a%2Fb%20c" that is
  // "a%2Fb%20c". Had the slash in "a/b c" gone out unencoded, only "b c" would remain here and the
  // lookup would miss.
  const std::string id = req.target.substr(req.target.rfind('/') + 1);
  // Deep wraps a valid count next to the nesting from testkit::DeepArrays. Unknown answers 404,
  // which Stats keeps as "no figures". Down answers 500, which it does not keep.
  const std::map<std::string, Reply> answers = {
      {"org.example.Huge", {200, {}, HugeAnswer()}},
      {"org.example.Popular", {200, {}, R"({"installs_last_month": 4711, "installs_total": 1})"}},
      {"org.example.NoMember", {200, {}, R"({"installs_total": 9})"}},
      {"org.example.NotJSON", {200, {}, "<html>maintenance</html>"}},
      {"org.example.Deep",
       {200, {}, R"({"installs_last_month": 5, "x": )" + testkit::DeepArrays() + "}"}},
      {"org.example.Float", {200, {}, R"({"installs_last_month": 1.5})"}},
      {"org.example.Unknown", {404, {}, "not found"}},
      {"org.example.Down", {500, {}, "oops"}},
      {"a%2Fb%20c", {200, {}, R"({"installs_last_month": 3})"}},
  };
  auto it = answers.find(id);
  // Any other id gets 400 with the target in the body, so a path built wrongly never matches a
  // prepared answer.
  return it != answers.end() ? it->second : Reply{400, {}, "unexpected " + req.target};
}

struct Fixture {
  // Members initialise in declaration order. The server must exist before stats reads its URL, and
  // now must exist before the clock lambda can read it.
  std::unique_ptr<Server> server = std::move(Server::Start(Answer).value());
  Time now = Time::FromUnix(1'700'000'000);
  // The lambda reads now on every call, so assigning to f.now moves the cache's clock.
  std::shared_ptr<Stats> stats =
      NewStats({.base_url = server->URL(), .now = [this] { return now; }});

  size_t RequestsFor(const std::string& id) const {
    size_t n = 0;
    // The target is compared exactly, so an encoded id must be given here in its encoded form.
    for (const auto& r : server->Requests()) n += r.target == "/api/v2/stats/" + id ? 1 : 0;
    return n;
  }
};

TEST(Stats, AnswersAndWhatIsKept) {
  Fixture f;
  const auto ctx = Context::Background();
  struct Case {
    std::string id, path;
    int64_t want;
    bool kept;
  };
  // kept means the second call is answered from the cache, which makes 1 request. Otherwise the
  // second call asks again, which makes 2.
  const std::vector<Case> cases = {
      {"org.example.Popular", "org.example.Popular", 4711, true},
      {"org.example.NoMember", "org.example.NoMember", 0, true},
      {"org.example.Unknown", "org.example.Unknown", 0, true},
      {"org.example.NotJSON", "org.example.NotJSON", 0, false},
      {"org.example.Deep", "org.example.Deep", 0, false},  // nested past the reader's bound
      {"org.example.Float", "org.example.Float", 0, false},
      {"org.example.Down", "org.example.Down", 0, false},
      {"org.example.Huge", "org.example.Huge", 0, false},  // larger than an answer may be
      {"a/b c", "a%2Fb%20c", 3, true},                     // the id stays one path segment
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.stats->InstallsLastMonth(ctx, c.id), c.want) << c.id;
    EXPECT_EQ(f.stats->InstallsLastMonth(ctx, c.id), c.want) << c.id;
    EXPECT_EQ(f.RequestsFor(c.path), c.kept ? 1u : 2u) << c.id;
  }
  // An empty id gives 0 without any request.
  EXPECT_EQ(f.stats->InstallsLastMonth(ctx, ""), 0);
  // 4 kept cases make 1 request each and 5 unkept cases make 2 each: 4 + 10 = 14.
  EXPECT_EQ(f.server->RequestCount(), 14u);  // none for the empty id
}

TEST(Stats, KeptForTwelveHours) {
  Fixture f;
  const auto ctx = Context::Background();
  const std::string id = "org.example.Popular";
  ASSERT_EQ(f.stats->InstallsLastMonth(ctx, id), 4711);
  // 11 h 59 min after the fetch the entry is still inside the 12 h ttl.
  f.now = f.now.Add(11h + 59min);
  EXPECT_EQ(f.stats->InstallsLastMonth(ctx, id), 4711);
  EXPECT_EQ(f.RequestsFor(id), 1u);
  // At an age equal to the ttl the entry counts as stale, so a value is fresh only while its age
  // is below the ttl.
  f.now = f.now.Add(1min);  // exactly 12 h after the fetch
  EXPECT_EQ(f.stats->InstallsLastMonth(ctx, id), 4711);
  EXPECT_EQ(f.RequestsFor(id), 2u);
}

TEST(Stats, UnreachableServiceOrEndedContextGivesZero) {
  std::string url;
  {
    // The server is destroyed at the end of the block, leaving a URL that nothing listens on.
    auto gone = Server::Start(Answer).value();
    url = gone->URL();
  }
  // No clock is given, so Time::Now is used.
  Stats stats({.base_url = url});
  EXPECT_EQ(stats.InstallsLastMonth(Context::Background(), "org.example.Popular"), 0);

  Fixture f;
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(f.stats->InstallsLastMonth(ctx, "org.example.Popular"), 0);
  // The cancelled call was a failure and was not kept, so a live context fetches 4711.
  EXPECT_EQ(f.stats->InstallsLastMonth(Context::Background(), "org.example.Popular"), 4711);
}

}  // namespace
}  // namespace vendaro::flathub
