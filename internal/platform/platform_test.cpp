/*
 * Unit tests for the platform helpers: error identity and payloads, RFC 3339 times and durations,
 * quoting, cutting and UTF-8 checks, Boxed, UUIDs, JSON helpers, contexts, log records, descriptor
 * limits and OnExit. Each test builds its inputs directly and checks results with gtest
 * expectations. The context tests wait on real timers of a few milliseconds. The limits test
 * changes the process's descriptor limit and restores it before it ends.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <stdexcept>
#include <thread>

#include "internal/platform/boxed.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/limits.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/on_exit.hpp"
#include "internal/platform/strings.hpp"
#include "internal/platform/time.hpp"
#include "internal/platform/uuid.hpp"

namespace vendaro::platform {
namespace {

// Is matches by the target's identity, not its text. The identity survives WrapText and two Wraps,
// while each layer adds its "prefix: ".
TEST(ErrorTest, IdentitySurvivesWrapping) {
  static const Error kTarget("package not found");
  const Error wrapped =
      Wrap("install", Wrap("flatpak", WrapText("lookup x: package not found", kTarget)));
  EXPECT_EQ(wrapped.What(), "install: flatpak: lookup x: package not found");
  EXPECT_TRUE(Is(wrapped, kTarget));
  EXPECT_FALSE(Is(wrapped, Error("package not found")));  // same text, other identity
}

struct Payload {
  std::string backend;
};

// As<T> finds a payload of type T through a Wrap and gives null for any other type. IsNotExist
// sees ENOENT through wrapping but not in an error that only has the same text.
TEST(ErrorTest, TypedPayloadAndErrno) {
  const Error e = Wrap("outer", Error::WithPayload("nix: licence", Payload{"nix"}));
  ASSERT_NE(As<Payload>(e), nullptr);
  EXPECT_EQ(As<Payload>(e)->backend, "nix");
  EXPECT_EQ(As<int>(e), nullptr);
  const Error missing = Wrap("read /x", SysError("open", "/x", ENOENT));
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_EQ(missing.What(), "read /x: open /x: no such file or directory");
  EXPECT_FALSE(IsNotExist(Error("no such file or directory")));
}

// Printing drops trailing zeros of the fraction (.500000000 becomes .5) and keeps the offset as
// parsed. Equality compares instants, so 10:00+02:00 equals 08:00Z. The bad inputs cover an
// impossible day, a space separator and a missing zone.
TEST(TimeTest, RFC3339RoundTrip) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2024-03-01T10:00:00.500000000+02:00", "2024-03-01T10:00:00.5+02:00"},
      {"1969-12-31T23:59:59.000000001Z", "1969-12-31T23:59:59.000000001Z"},
      {"2026-12-16T04:05:21-07:30", "2026-12-16T04:05:21-07:30"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().What();
    EXPECT_EQ(t->RFC3339(), c.out);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(*ParseRFC3339("2024-03-01T10:00:00+02:00"), *ParseRFC3339("2024-03-01T08:00:00Z"));
  for (const char* bad :
       {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// Printing always gives hours, minutes and seconds from a minute up (90m becomes "1h30m0s"). Below
// a second it uses one smaller unit ("250ms"). A bare "0" needs no unit.
TEST(TimeTest, Durations) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    Duration d;
    std::string printed;
  } cases[] = {
      {"24h", hours(24), "24h0m0s"},         {"90m", minutes(90), "1h30m0s"},
      {"1h30m", minutes(90), "1h30m0s"},     {"1.5s", milliseconds(1500), "1.5s"},
      {"-2m", -minutes(2), "-2m0s"},         {"0", Duration(0), "0s"},
      {"250ms", milliseconds(250), "250ms"}, {"3us", microseconds(3), "3\xc2\xb5s"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.d) << c.text;
    EXPECT_EQ(FormatDuration(c.d), c.printed);
  }
  EXPECT_EQ(ParseDuration("24").error().What(), "time: missing unit in duration \"24\"");
  EXPECT_EQ(ParseDuration("1d").error().What(), "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_EQ(ParseDuration("").error().What(), "time: invalid duration \"\"");
  EXPECT_FALSE(ParseDuration("h"));
}

// Quote, backslash, newline and control bytes are escaped. A valid multi-byte sequence stays as
// is, and a lone invalid byte becomes \xff.
TEST(StringsTest, QuotingAndUnicode) {
  EXPECT_EQ(GoQuote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(GoQuote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(GoQuote("\xff"), "\"\\xff\"");
  // A caller's text echoed: quoted, and cut at kEchoLimit bytes on a whole UTF-8 sequence.
  const struct {
    std::string in;
    std::string want;
  } echoes[] = {
      {"a\nb", "\"a\\nb\""},
      {std::string(kEchoLimit, 'x'), "\"" + std::string(kEchoLimit, 'x') + "\""},
      {std::string(1 << 20, 'x'), "\"" + std::string(kEchoLimit, 'x') + "\"\u2026"},
      {std::string(kEchoLimit - 1, 'x') + "\xc3\xa9",
       "\"" + std::string(kEchoLimit - 1, 'x') + "\"\u2026"},
  };
  // Exactly kEchoLimit bytes gets no mark. Anything longer is cut and gets a mark after the
  // closing quote. A two-byte sequence straddling the limit is dropped whole, leaving kEchoLimit-1
  // bytes.
  for (const auto& e : echoes) EXPECT_EQ(QuoteCut(e.in), e.want) << e.in.size();
  // The one cutter: whole UTF-8 sequences of every length, whatever byte the limit falls on.
  const struct {
    std::string in;
    size_t limit;
    std::string want;
  } cuts[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"a\xc3\xa9", 2, "a\u2026"},      // é (2 bytes) cut after its first byte
      {"a\xe2\x82\xac", 2, "a\u2026"},  // € (3 bytes)
      {"a\xe2\x82\xac", 3, "a\u2026"},
      {"a\xf0\x9f\x98\x80"
       "b",
       4, "a\u2026"},  // 😀 (4 bytes)
      {"a\xf0\x9f\x98\x80"
       "b",
       5, "a\xf0\x9f\x98\x80\u2026"},
      {"\xf0\x9f\x98\x80", 0, "\u2026"},
  };
  // Cut keeps the longest prefix of whole sequences within limit bytes, then adds the mark. After
  // "a", a 4-byte sequence survives a limit of 5 but not 4, and a limit of 0 leaves only the mark.
  for (const auto& c : cuts) {
    const std::string got = Cut(c.in, c.limit);
    EXPECT_EQ(got, c.want) << c.in << " at " << c.limit;
    EXPECT_TRUE(ValidUTF8(got)) << c.in << " at " << c.limit;
  }
  EXPECT_EQ(ListText(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(ListText(std::vector<std::string>{}), "[]");
  // The expected results show multi-byte space sequences counting as space for TrimSpace and
  // Fields. Invalid bytes stay inside fields rather than splitting them. ToValidUTF8 turns a run
  // of two invalid bytes into one replacement sequence.
  EXPECT_EQ(ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(TrimSpace("\xc2\xa0 x y\t\n\xe3\x80\x80"), "x y");
  EXPECT_EQ(Fields(" a\xe2\x80\x83"
                   "b  c "),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Fields("\xff a\xfe\xc2\xa0"
                   "b"),
            (std::vector<std::string>{"\xff", "a\xfe", "b"}));
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_TRUE(EqualFold("Flatpak Ref", "flatpak ref"));
  // Adjacent separators yield an empty field between them.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Rejected: empty names, names starting with a dot, and names with a slash or a control byte.
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\x01", "a\nb"})
    EXPECT_FALSE(SafePathComponent(bad));
  EXPECT_TRUE(SafePathComponent("org.example.App"));
}

// Copies hold values of their own; equality is by value, and empty equals only empty.
// Wherever a piece falls against the eight-byte steps of the ASCII scan, and whatever follows
// it, a NUL or a broken sequence is found and whole sequences pass.
TEST(StringsTest, ValidUTF8AtEveryOffset) {
  const struct {
    std::string piece;
    bool valid;
  } pieces[] = {
      {"", true},
      {std::string(1, '\0'), false},
      {"\x7f", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},          // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\x80", false},              // a lone continuation byte
      {"\xc3\xa9\xa9", false},      // one continuation byte too many
  };
  // Running before from 0 to 17 puts the piece at each of the eight alignments at least twice. The
  // after strings cover the end of text, one ASCII byte, a sixteen-byte ASCII run and a valid
  // two-byte sequence.
  for (const auto& p : pieces) {
    for (size_t before = 0; before <= 17; ++before) {
      for (const char* after : {"", "x", "0123456789abcdef", "\xc3\xa9"}) {
        const std::string text = std::string(before, 'a') + p.piece + after;
        EXPECT_EQ(ValidUTF8(text), p.valid)
            << before << " bytes before piece " << GoQuote(p.piece) << ", then " << GoQuote(after);
      }
    }
  }
}

// Changing the copy b leaves a at "one", so copies are deep. Assigning an empty optional empties
// the box, and two empty boxes compare equal.
TEST(BoxedTest, CopiesAreDeepAndCompareByValue) {
  Boxed<std::string> a;
  EXPECT_FALSE(a);
  EXPECT_EQ(a, Boxed<std::string>(std::nullopt));
  a.emplace("one");
  Boxed<std::string> b = a;
  *b += "+";
  EXPECT_EQ(*a, "one");
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Boxed<std::string>());
  Boxed<std::string> moved = std::move(b);
  EXPECT_EQ(*moved, "one");
  moved = std::optional<std::string>();
  EXPECT_FALSE(moved.has_value());
  a.reset();
  EXPECT_EQ(a, moved);
}

// The text form with hyphens has 36 characters, with the version digit at index 14.
TEST(UUIDTest, VersionFourText) {
  const std::string id = NewUUID();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, NewUUID());
}

// PutOmitEmpty skips the empty string and the zero. Put writes false, null for an empty optional
// and [] for an empty vector. Fields keep insertion order, while the int-keyed map's keys come out
// in numeric order (64 before 128).
TEST(JsonTest, ValuesAndErrors) {
  Json obj = Json::object();
  PutOmitEmpty(obj, "empty", std::string());
  PutOmitEmpty(obj, "zero", int64_t{0});
  Put(obj, "always", false);
  Put(obj, "never_filled", std::optional<std::vector<std::string>>());
  Put(obj, "filled", std::vector<std::string>{});
  std::map<int64_t, std::string> icons{{128, "b"}, {64, "a"}};
  Put(obj, "icons", icons);
  EXPECT_EQ(DumpJson(obj),
            R"({"always":false,"never_filled":null,"filled":[],"icons":{"64":"a","128":"b"}})");

  std::map<int64_t, std::string> back;
  ASSERT_TRUE(Get(obj, "icons", back));
  EXPECT_EQ(back, icons);
  std::vector<std::string> list{"kept"};
  // A null field clears the target and succeeds. A missing key also succeeds but leaves the target
  // untouched.
  ASSERT_TRUE(Get(obj, "never_filled", list));
  EXPECT_TRUE(list.empty());
  std::string untouched = "x";
  ASSERT_TRUE(Get(obj, "missing", untouched));
  EXPECT_EQ(untouched, "x");

  // A parse error repeats the caller's last token only quoted and cut.
  auto bad = ParseJson("[\"" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(bad);
  EXPECT_LT(bad.error().What().size(), 2 * kEchoLimit) << bad.error().What().substr(0, 400);
  EXPECT_NE(bad.error().What().find("last read: \"\\\"xxx"), std::string::npos)
      << bad.error().What().substr(0, 400);
  int64_t n = 0;
  // A fractional number will not go into int64_t. A type mismatch names the JSON kind, the field
  // and the target type.
  EXPECT_FALSE(Get(Json::parse(R"({"n":1.5})"), "n", n));
  std::string s;
  auto st = Get(Json::parse(R"({"s":3})"), "s", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "json: cannot unmarshal number into field \"s\" of type string");
  EXPECT_FALSE(ParseJson("{"));
  EXPECT_EQ(DumpJson(Json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

// Cancelling the parent ends the child with "context canceled". Sleep returns false when the
// context ends first, so the 20 ms timeout cuts the 10 s sleep short. Sleep on Background returns
// true.
TEST(ContextTest, CancelAndDeadline) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err());
  cancel_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->What(), "context canceled");
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  cancel_child();  // harmless

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(timed.Sleep(std::chrono::seconds(10)));
  EXPECT_TRUE(Is(*timed.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(timed.Err()->What(), "context deadline exceeded");
  EXPECT_TRUE(Context::Background().Sleep(std::chrono::milliseconds(1)));
  EXPECT_FALSE(Context::Background().Done());
}

// A context that only names its caller ends with its parent, and what is made under one made
// under Background still ends by itself, with the caller's name.
TEST(ContextTest, ACallersContextEndsOnlyWithItsParent) {
  // A WithCaller context ends with its parent. Children of one built on Background keep its Caller
  // name, and their cancel or timeout never reaches it.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  const Context named = WithCaller(parent, "uid 7");
  cancel_parent();
  EXPECT_TRUE(named.Done());
  EXPECT_TRUE(Is(*named.Err(), ErrCanceled()));

  const Context caller = WithCaller(Context::Background(), "uid 1");
  auto [under, cancel_under] = WithCancel(caller);
  auto [timed, cancel_timed] = WithTimeout(caller, std::chrono::milliseconds(1));
  EXPECT_FALSE(timed.Sleep(std::chrono::seconds(10)));
  cancel_under();
  EXPECT_TRUE(under.Done());
  EXPECT_EQ(under.Caller(), "uid 1");
  EXPECT_FALSE(caller.Done());
  EXPECT_FALSE(Context::Background().Done());
}

// A deadline is the earlier of the child's own and its parent's: 2h under a 1h parent gets the
// parent's deadline, and 1min gets its own.
TEST(ContextTest, ADeadlineIsTheEarlierOfItsOwnAndItsParents) {
  using namespace std::chrono_literals;
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  auto [longer, cancel_longer] = WithTimeout(parent, 2h);
  auto [shorter, cancel_shorter] = WithTimeout(parent, 1min);
  ASSERT_TRUE(parent.Deadline() && longer.Deadline() && shorter.Deadline());
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_LE(*shorter.Remaining(), std::chrono::minutes(1));
  EXPECT_FALSE(Context::Background().Deadline());
  cancel_shorter();
  cancel_longer();
  cancel_parent();
}

// .678901 prints as .678 (truncated). msg and error are quoted for their spaces, while numbers,
// true and the path stay bare.
TEST(LogTest, RecordFormat) {
  const std::string line = Logger::Format(
      *ParseRFC3339("2026-01-02T03:04:05.678901Z"), Level::kWarn, "state db open",
      {{"error", Error("open x: bad")}, {"count", 3}, {"path", "/var/lib"}, {"auto", true}});
  EXPECT_EQ(line,
            "time=2026-01-02T03:04:05.678Z level=WARN msg=\"state db open\" error=\"open x: bad\" "
            "count=3 "
            "path=/var/lib auto=true");
  // At kInfo the Debug record is dropped, and "a=b" is quoted because of its '='.
  CapturingLogger capture(Level::kInfo);
  capture.logger()->Debug("hidden");
  capture.logger()->Info("shown", {{"id", "a=b"}});
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_NE(capture.Find({"msg=shown", "id=\"a=b\""}), "");
}

// Lowering the soft limit to 64 first lets the raise be seen. RaiseDescriptorLimit must lift it to
// the hard limit and return that value.
TEST(LimitsTest, DescriptorSoftLimitRisesToTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  if (lim.rlim_max > 64) {
    lim.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().What();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, saved.rlim_max);
  EXPECT_EQ(*raised, static_cast<uint64_t>(saved.rlim_max));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The destructor runs fn exactly once, both at a normal scope end and during unwinding from the
// throw.
TEST(OnExitTest, RunsOnceWhenTheScopeEndsAlsoByAnException) {
  int runs = 0;
  {
    OnExit count{[&] { ++runs; }};
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  try {
    OnExit count{[&] { ++runs; }};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vendaro::platform
