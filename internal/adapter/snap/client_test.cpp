/*
 * Tests the snapd client against FakeSnapd, a server on a Unix socket that answers each "METHOD
 * target" from a list of replies the test sets, repeating the last one. The tests cover how URLs
 * are built, and how the envelope's type, not the HTTP status, decides success. They cover how
 * error kinds map to the shared errors, and how unreadable or oversized replies fail and are
 * logged once each. They also check how long snapd texts are cut. Last, they follow a change
 * through waitChange: the readings it reports, the statuses that end it, and when an abort POST is
 * sent (on cancellation, stall or limit) or not (on a failed reading).
 */
#include "internal/adapter/snap/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "internal/adapter/snap/fake_snapd_test.hpp"
#include "internal/platform/test_waits.hpp"
#include "internal/testkit/facade_fixture.hpp"
#include "internal/testkit/gate.hpp"
#include "internal/testkit/hostile_json.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::snap {
namespace {

using testing::Async;
using testing::ChangeResult;
using ::testing::ElementsAre;
using testing::ErrorReply;
using testing::FakeSnapd;
using ::testing::HasSubstr;
using testing::Sync;
using testkit::bg;

// The cases cover an empty query, which gives no "?"; a blank, which becomes "+"; reserved
// characters, which are percent-encoded; keys written out of order, which still come out sorted;
// and an empty value, which keeps "q=".
TEST(RequestURLTest, QueryIsFormEncodedWithSortedKeys) {
  struct Case {
    std::string path;
    query q;
    std::string want;
  } cases[] = {
      {"/v2/snaps", {}, "http://localhost/v2/snaps"},
      {"/v2/find", {{"q", "video editor"}}, "http://localhost/v2/find?q=video+editor"},
      {"/v2/find", {{"q", "a&b=c/d?#%+"}}, "http://localhost/v2/find?q=a%26b%3Dc%2Fd%3F%23%25%2B"},
      {"/v2/find",
       {{"select", "refresh"}, {"name", "x"}},
       "http://localhost/v2/find?name=x&select=refresh"},
      {"/v2/find", {{"q", ""}}, "http://localhost/v2/find?q="},
  };
  // Streaming c.want names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(requestURL(c.path, c.q), c.want) << c.want;
}

// The "status 500 but no error type" case shows that only an envelope of type "error" fails: a
// missing type with status 500 still decodes its result into version "2.61".
TEST(ClientTest, EnvelopeDecidesSuccessAndErrors) {
  FakeSnapd snapd;
  auto api = snapd.Client();
  struct Case {
    const char* name;
    testing::Answer answer;
    bool ok;
    std::string text;  // the whole error text, when set
    const platform::Error* shared;
    std::string kind;  // the apiError kind the error carries, when set
  } cases[] = {
      {"status 500 but no error type", {Sync(R"({"version":"2.61"})"), 500}, true, "", nullptr, ""},
      {"status 200 but error type",
       {ErrorReply("bad-query", "bad query"), 200},
       false,
       "bad query",
       nullptr,
       "bad-query"},
      {"empty message",
       {R"({"type":"error","status-code":418,"result":{"message":""}})", 500},
       false,
       "snapd GET /v2/system-info: status 418",
       nullptr,
       ""},
      {"no payload", R"({"type":"error","status-code":503})", false,
       "snapd GET /v2/system-info: status 503", nullptr, ""},
      {"not found", ErrorReply("snap-not-found", "snap \"x\" not found", 404), false,
       "package not found: snap \"x\" not found", &api::ErrPackageNotFound(), ""},
      {"auth cancelled", ErrorReply("auth-cancelled", "cancelled", 403), false,
       "permission denied: cancelled", &api::ErrPermissionDenied(), ""},
      {"login required", ErrorReply("login-required", "log in", 401), false,
       "permission denied: log in", &api::ErrPermissionDenied(), ""},
      {"needs classic", ErrorReply("snap-needs-classic", "needs classic"), false, "needs classic",
       nullptr, "snap-needs-classic"},
      {"no kind", ErrorReply("", "something broke", 500), false, "something broke", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On replaces the answers for the key and resets its counter, so every case can share one fake
    // and starts from its own first answer.
    snapd.On("GET", "/v2/system-info", {c.answer});
    systemInfo info;
    auto st = api->get(bg(), "/v2/system-info", {}, info);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().What());
    if (c.ok) {
      EXPECT_EQ(info.version, "2.61");
      continue;
    }
    EXPECT_EQ(st.error().What(), c.text);
    if (c.shared != nullptr) {
      EXPECT_TRUE(platform::Is(st.error(), *c.shared));
    }
    // For kinds mapped to a shared error, the apiError must not be carried (As gives null); for an
    // empty kind that is not shared, the payload is not checked.
    const apiError* payload = platform::As<apiError>(st.error());
    if (c.kind.empty()) {
      if (c.shared != nullptr) {
        EXPECT_EQ(payload, nullptr);
      }
    } else {
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(payload->kind, c.kind);
    }
  }
}

// Every failure, whether of the transport, the envelope or the result, must give one WARN line
// naming the path; the final count of lines checks that no case logs twice.
TEST(ClientTest, UnreadableRepliesAndResultsFailAndAreLogged) {
  FakeSnapd snapd;
  platform::CapturingLogger log;
  // The arguments are the abort limit, the request limit and the logger that the warnings go to.
  auto api = snapd.Client(std::chrono::seconds(5), kRequestLimit, log.logger());
  struct Case {
    const char* name;
    testing::Answer body;
    std::string text_prefix;
    std::string text_suffix = {};
  } cases[] = {
      {"dropped", testing::Dropped(R"({"type":"sync","result":[)"), "backend unavailable: "},
      {"not json", "<html>oops</html>", "snapd GET /v2/find: decode: "},
      {"truncated", R"({"type":"sync","status-code":200,"result":[{"name":"a"},{"na)",
       "snapd GET /v2/find: decode: parse error"},
      {"not an object", "[1,2]", "snapd GET /v2/find: decode: "},
      {"nested too deeply", Sync(testkit::DeepArrays()),
       "snapd GET /v2/find: decode: json: nested too deeply"},
      {"too many snaps", Sync(testkit::EmptyObjects(20000)),
       "snapd GET /v2/find: decode: json: too many items"},
      {"millions of values in short lists", Sync(testkit::ShortLists(7 << 20)),
       "snapd GET /v2/find: decode: json: too many items"},
      {"too large", Sync("\"" + std::string(9 << 20, 'x') + "\""),
       "backend unavailable: ", "response body too large"},
      {"result of the wrong shape", Sync(R"({"name":"x"})"),
       "json: cannot unmarshal object into value of type array"},
      {"no result", R"({"type":"sync","status-code":200})", "unexpected end of JSON input"},
  };
  // The expected prefix tells which stage failed: "backend unavailable" for the transport,
  // "decode" for the envelope, and the decoder's own text for the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapd.On("GET", "/v2/find?q=x", {c.body});
    std::vector<snapInfo> found;
    auto st = api->get(bg(), "/v2/find", {{"q", "x"}}, found);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().What().starts_with(c.text_prefix)) << st.error().What().substr(0, 200);
    EXPECT_TRUE(st.error().What().ends_with(c.text_suffix)) << st.error().What().substr(0, 200);
    EXPECT_NE(log.Find({"level=WARN", "path=/v2/find", c.text_suffix}), "") << c.name;
  }
  EXPECT_EQ(log.Lines().size(), std::size(cases));
}

// A socket path in a missing directory cannot be reached, so the transport error comes back
// wrapped as ErrBackendUnavailable.
TEST(ClientTest, MissingSocketIsBackendUnavailableAndCancellationIsTheContextsError) {
  auto api = newClient({.socket_path = "/nonexistent-dir/snapd.socket"});
  systemInfo info;
  auto st = api->get(bg(), "/v2/system-info", {}, info);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::Is(st.error(), api::ErrBackendUnavailable()));
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("backend unavailable: Get "));

  // A context cancelled before the call must come back as its own error and not as
  // ErrBackendUnavailable, so callers can tell a cancellation from snapd being down.
  auto [ctx, cancel] = platform::WithCancel(bg());
  cancel();
  st = api->get(ctx, "/v2/system-info", {}, info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "context canceled");
  EXPECT_FALSE(platform::Is(st.error(), api::ErrBackendUnavailable()));
}

// Each request is held until the fake stops, so only the client's 50 ms request limit can end it.
TEST(ClientTest, ASnapdThatNeverAnswersEndsEachRequestAtTheLimit) {
  FakeSnapd snapd;
  snapd.On("GET", "/v2/changes/5", {ChangeResult("5", "Doing", "Install vlc")});
  // The predicate never turns true; the wait ends only when the server requests stop, which
  // happens when the fake is destroyed.
  snapd.Before([](const testing::ReceivedRequest&, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });  // until the fake stops
  });
  auto api = snapd.Client(std::chrono::seconds(5), std::chrono::milliseconds(50));
  systemInfo info;
  auto st = api->get(bg(), "/v2/system-info", {}, info);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::Is(st.error(), api::ErrBackendUnavailable())) << st.error().What();
  EXPECT_THAT(st.error().What(), HasSubstr("timeout"));
  // Following a change: the reading that never comes ends the wait, no abort is sent.
  st = api->waitChange(bg(), "5", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::Is(st.error(), api::ErrBackendUnavailable())) << st.error().What();
  EXPECT_EQ(snapd.Count("POST", "/v2/changes/5"), 0u);
}

// The first POST answers with Async("17") and gives the change id; the second answers with
// Sync("null"), has no change, and gives "".
TEST(ClientTest, PostSendsTheActionAsJsonAndReturnsTheChange) {
  FakeSnapd snapd;
  auto api = snapd.Client();
  snapd.On("POST", "/v2/snaps/vlc", {Async("17")});
  snapd.On("POST", "/v2/snaps", {Sync("null")});

  auto id = api->post(
      bg(), "/v2/snaps/vlc",
      platform::EncodeValue(snapAction{.action = "install", .classic = false, .revision = ""}));
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(*id, "17");
  id = api->post(
      bg(), "/v2/snaps",
      platform::EncodeValue(snapAction{.action = "refresh", .classic = true, .revision = "42"}));
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(*id, "");

  auto reqs = snapd.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // classic false and an empty revision are left out of the encoded body; only set fields are
  // sent.
  EXPECT_EQ(reqs[0].body, R"({"action":"install"})");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"action":"refresh","classic":true,"revision":"42"})");
}

// Counts that snapd reports are 64-bit numbers of its own choosing: their sum may not fit,
// and done may exceed total or fall below zero; the fraction stays a fraction.
TEST(ChangeFractionTest, StaysWithinZeroAndOneWhateverTheCounts) {
  // Three tasks at kMax totals sum to 3·kMax, which overflows int64; the expected 2/3 (2·kMax done
  // over 3·kMax) holds only if the sums keep their magnitude.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> done_total;
    double want;
  } cases[] = {
      {"halfway", {{3, 4}, {1, 4}}, 0.5},
      {"sums past 64 bits", {{kMax, kMax}, {kMax, kMax}, {0, kMax}}, 2.0 / 3.0},
      {"more done than total", {{5, 4}}, 1.0},
      {"negative done", {{-3, 4}}, 0.0},
      {"negative total", {{1, -4}}, 0.0},
      {"nothing to do", {{0, 0}}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change ch;
    // Each pair becomes the progress of one task in the change.
    for (auto [done, total] : c.done_total) {
      task t;
      t.progress.done = done;
      t.progress.total = total;
      ch.tasks.push_back(t);
    }
    EXPECT_DOUBLE_EQ(changeFraction(ch), c.want);
  }
}

// A message, a change's error or a label of snapd's goes on into errors that operations keep
// and into progress signals: a long one is cut there.
TEST(ClientTest, LongTextsOfSnapdAreCut) {
  // A text of 1 MiB, far past kSnapdTextLimit; the expected cut is kSnapdTextLimit 'x's followed
  // by "…".
  const std::string huge(1 << 20, 'x');
  const std::string cut = std::string(kSnapdTextLimit, 'x') + "\u2026";
  FakeSnapd snapd;
  auto api = snapd.Client();
  snapd.On("GET", "/v2/system-info", {ErrorReply("some-kind", huge)});
  systemInfo info;
  auto st = api->get(bg(), "/v2/system-info", {}, info);
  // Compared whole, reported by size: a megabyte of text helps nobody reading a failure.
  const auto is_cut = [](const std::string& got, const std::string& want) {
    EXPECT_TRUE(got == want) << got.size() << " bytes, not " << want.size();
  };
  ASSERT_FALSE(st);
  is_cut(st.error().What(), cut);
  // The message inside the carried apiError must be cut too, not only the error text.
  const apiError* payload = platform::As<apiError>(st.error());
  ASSERT_NE(payload, nullptr);
  is_cut(payload->message, cut);

  // A single task with status Doing and the huge label, so changeLabel picks that label for the
  // progress signal.
  const std::string doing = R"([{"status":"Doing","progress":{"label":")" + huge + R"("}}])";
  struct Case {
    const char* name;
    std::vector<testing::Answer> readings;
    std::string error;
  } cases[] = {
      {"label, then err",
       {ChangeResult("1", "Doing", "Install vlc", doing),
        ChangeResult("1", "Error", "Install vlc", "[]", huge)},
       cut},
      {"summary", {ChangeResult("1", "Error", huge)}, "error: " + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapd.On("GET", "/v2/changes/1", c.readings);
    std::vector<std::string> labels;
    st = api->waitChange(bg(), "1",
                         [&](const std::string& label, double) { labels.push_back(label); });
    ASSERT_FALSE(st);
    is_cut(st.error().What(), c.error);
    ASSERT_FALSE(labels.empty());
    is_cut(labels.front(), cut);
  }
}

struct Reading {
  std::string label;
  double fraction;
};

// For the doing reading, (3+1+0)/(4+4+0) gives 0.5. The first Doing task is Mount, whose label is
// empty, so its summary "Mount" is used. Link's label is never reached.
TEST(WaitChangeTest, FollowsTheChangeAndReportsEveryReading) {
  const std::string doing =
      R"([{"summary":"Download","status":"Done","progress":{"label":"","done":3,"total":4}},)"
      R"({"summary":"Mount","status":"Doing","progress":{"label":"","done":1,"total":4}},)"
      R"({"summary":"Link","status":"Doing","progress":{"label":"linking","done":0,"total":0}}])";
  const std::string labelled =
      R"([{"summary":"Fetch","status":"Doing","progress":{"label":"vlc 40MB","done":1,"total":4}}])";
  // Done and Wait succeed. Error, Undone, Hold and Abort fail with err when it is set, else with
  // the lowercase status, ": " and the summary. Each reading, the last included, is reported once.
  struct Case {
    const char* name;
    std::vector<testing::Answer> readings;
    bool ok;
    std::string error;
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {"no tasks, done",
       {ChangeResult("1", "Done", "Install vlc")},
       true,
       "",
       {{"Install vlc", 0.0}}},
      {"running then done",
       {ChangeResult("1", "Doing", "Install vlc", doing),
        ChangeResult("1", "Doing", "Install vlc", labelled),
        ChangeResult("1", "Done", "Install vlc", "[]")},
       true,
       "",
       {{"Mount", 0.5}, {"vlc 40MB", 0.25}, {"Install vlc", 0.0}}},
      {"wait ends it",
       {ChangeResult("1", "Wait", "Install vlc")},
       true,
       "",
       {{"Install vlc", 0.0}}},
      {"error without err",
       {ChangeResult("1", "Error", "Install vlc")},
       false,
       "error: Install vlc",
       {{"Install vlc", 0.0}}},
      {"undone with err",
       {ChangeResult("1", "Undone", "Install vlc", "[]", "cannot install: no space")},
       false,
       "cannot install: no space",
       {{"Install vlc", 0.0}}},
      {"hold", {ChangeResult("1", "Hold", "Refresh")}, false, "hold: Refresh", {{"Refresh", 0.0}}},
      {"abort",
       {ChangeResult("1", "Abort", "Refresh")},
       false,
       "abort: Refresh",
       {{"Refresh", 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps request counts from earlier cases out of the abort check.
    FakeSnapd snapd;
    snapd.On("GET", "/v2/changes/1", c.readings);
    std::vector<std::pair<std::string, double>> got;
    auto st = snapd.Client()->waitChange(
        bg(), "1", [&](const std::string& label, double f) { got.emplace_back(label, f); });
    EXPECT_EQ(st.has_value(), c.ok);
    // Checking !st as well keeps a wrong ok from reading the error of a success.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().What(), c.error);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(snapd.Count("POST", "/v2/changes/1"), 0u);
  }
}

// A failed reading ends the wait with snapd's message; the change is not aborted.
TEST(WaitChangeTest, ReadingFailureIsReturnedWithoutAbort) {
  FakeSnapd snapd;
  snapd.On("GET", "/v2/changes/9", {ErrorReply("", "no change with id \"9\"", 404)});
  auto st = snapd.Client()->waitChange(bg(), "9", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "no change with id \"9\"");
  EXPECT_EQ(snapd.Count("POST", "/v2/changes/9"), 0u);
}

// The progress callback cancels the context during the first reading. The wait then sees it ended,
// sends a single abort with body {"action":"abort"} as the last request, and returns the context's
// error.
TEST(WaitChangeTest, CancellingAbortsTheChangeOnce) {
  FakeSnapd snapd;
  snapd.On("GET", "/v2/changes/5", {ChangeResult("5", "Doing", "Install vlc")});
  snapd.On("POST", "/v2/changes/5", {Sync("{}")});
  auto [ctx, cancel] = platform::WithCancel(bg());
  auto st = snapd.Client()->waitChange(ctx, "5", [&](const std::string&, double) { cancel(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "context canceled");
  auto reqs = snapd.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().target, "/v2/changes/5");
  EXPECT_EQ(reqs.back().body, R"({"action":"abort"})");
  EXPECT_EQ(snapd.Count("POST", "/v2/changes/5"), 1u);
}

// Only POSTs are held, so readings flow while the abort hangs until its own 200 ms limit. The
// result is still the context's error, not the abort's failure.
TEST(WaitChangeTest, AbortThatHangsEndsAtItsOwnLimit) {
  FakeSnapd snapd;
  snapd.On("GET", "/v2/changes/5", {ChangeResult("5", "Doing", "Install vlc")});
  snapd.Before([&](const testing::ReceivedRequest& req, std::stop_token stop) {
    if (req.method != "POST") return;
    // Holds the abort until the fake stops.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
  });
  auto [ctx, cancel] = platform::WithCancel(bg());
  auto api = snapd.Client(std::chrono::milliseconds(200));
  auto st = api->waitChange(ctx, "5", [&](const std::string&, double) { cancel(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "context canceled");
  // Whether the abort reached the fake before its limit depends on the machine's load.
  EXPECT_LE(snapd.Count("POST", "/v2/changes/5"), 1u);
}

// A snapd that never lets a change end: the same reading again and again is a stuck change,
// and one that keeps moving is still given up after the change limit; both are aborted.
TEST(WaitChangeTest, AChangeThatNeverEndsIsAbortedAtItsBounds) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  // Five readings with done 0 to 4 of 9, then the last one repeats. With a 1 ms tick, the stuck
  // case sees 20 ms of equal readings; the endless case passes 20 ms while still Doing. Each must
  // send exactly one abort.
  struct Case {
    const char* name;
    platform::Duration stall;
    platform::Duration limit;
    std::string error;
  } cases[] = {
      {"stuck", milliseconds(20), hours(1), "snap change \"5\": no progress for 20ms"},
      {"endless", hours(1), milliseconds(20), "snap change \"5\": still running after 20ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSnapd snapd;
    std::vector<testing::Answer> readings;
    // Moving readings while the stall is being watched, then the last one for good.
    for (int done = 0; done < 5; ++done) {
      readings.push_back(ChangeResult(
          "5", "Doing", "Install vlc",
          fmt::format(R"([{{"status":"Doing","progress":{{"done":{},"total":9}}}}])", done)));
    }
    snapd.On("GET", "/v2/changes/5", readings);
    snapd.On("POST", "/v2/changes/5", {Sync("{}")});
    // newClient is built directly because FakeSnapd::Client sets neither change_stall nor
    // change_limit.
    auto api = newClient({.socket_path = snapd.socket(),
                          .change_tick = milliseconds(1),
                          .change_stall = c.stall,
                          .change_limit = c.limit});
    // Only detects a hang: without the bounds the change is followed until this deadline.
    auto [ctx, cancel] =
        platform::WithTimeout(bg(), platform::test_waits::Bound(std::chrono::seconds(60)));
    // A null progress function is accepted; no readings are reported.
    auto st = api->waitChange(ctx, "5", nullptr);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    EXPECT_EQ(snapd.Count("POST", "/v2/changes/5"), 1u);
  }
}

}  // namespace
}  // namespace vendaro::snap
