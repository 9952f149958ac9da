/*
 * Checks that ParseCron accepts valid expressions and gives the expected error messages for
 * invalid ones. It also walks Next through month ends, leap years, combined day fields, steps,
 * zone prefixes and daylight-saving changes. Error cases are matched by a substring of What(). In
 * the Next cases, each result is fed back as the next starting time.
 */
#include "internal/platform/cron.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vendaro::platform {
namespace {

// Parses a test timestamp. A parse failure is reported as a test failure, and a default Time is
// returned so that the loop carries on.
Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(Time());
}

// Covers names in any case, "?", steps from a start value, surrounding whitespace and both zone
// prefixes; the error text is printed only when parsing fails.
TEST(CronTest, ParsesValidExpressions) {
  for (const char* spec : {
           "* * * * *",
           "0 3 * * *",
           "*/15 9-17 * * mon-fri",
           "0 0 1 jan,JUL ?",
           "5/10 * * * *",
           "0 12 1-31/2 Jan-Mar sat",
           "  0 0 29 2 *  ",
           "TZ=Europe/Berlin 0 3 * * *",
           "CRON_TZ=UTC 5 4 * * sun",
           "TZ=America/New_York 0,30 * * * 0-6",
       }) {
    auto s = ParseCron(spec);
    EXPECT_TRUE(s) << spec << ": " << (s ? "" : s.error().What());
  }
  EXPECT_EQ(ParseCron("TZ=Europe/Berlin 0 3 * * *")->Zone(), "Europe/Berlin");
  // Without a prefix, the zone name is empty even though the local zone is used.
  EXPECT_EQ(ParseCron("0 3 * * *")->Zone(), "");
}

// Each case needs only part of the message, so the wording around that part may change without
// breaking the test.
TEST(CronTest, RefusesInvalidExpressions) {
  struct Case {
    const char* spec;
    const char* error_part;
  } cases[] = {
      {"", "empty cron expression"},
      {"@daily", "descriptors such as \"@daily\" are not accepted"},
      {"@every 1h", "descriptors"},
      {"* * * *", "expected exactly 5 fields, found 4"},
      {"0 * * * * *", "expected exactly 5 fields, found 6"},
      {"60 * * * *", "minute field \"60\": 60 is outside 0-59"},
      {"* 24 * * *", "hour field"},
      {"* * 0 * *", "day-of-month field"},
      {"* * 32 * *", "day-of-month field"},
      {"* * * 13 *", "month field"},
      {"* * * * 7", "day-of-week field"},
      {"* * * foo *", "\"foo\" is not a number"},
      {"-1 * * * *", "minute field"},
      {"5-1 * * * *", "runs backwards"},
      {"*/0 * * * *", "step \"0\" is not a positive number"},
      {"*/x * * * *", "step"},
      {"1/2/3 * * * *", "malformed element"},
      {"1,,2 * * * *", "malformed element"},
      {"TZ=Nowhere/City 0 3 * * *", "unknown time zone \"Nowhere/City\""},
      {"TZ=/etc/passwd 0 3 * * *", "invalid time zone \"/etc/passwd\""},
      {"TZ=../../etc/passwd 0 3 * * *", "invalid time zone"},
      {"TZ=UTC", "expected exactly 5 fields, found 0"},
  };
  // ASSERT stops at the first spec that parses, because s.error() must not be read from a value.
  for (const auto& c : cases) {
    auto s = ParseCron(c.spec);
    ASSERT_FALSE(s) << c.spec;
    EXPECT_NE(s.error().What().find(c.error_part), std::string::npos)
        << c.spec << ": " << s.error().What();
  }
}

// Each case walks a schedule from a start time through the expected successive times.
TEST(CronTest, NextTimes) {
  // want lists successive results, and each one becomes the starting time for the next call.
  struct Case {
    const char* name;
    const char* spec;
    const char* from;
    std::vector<const char*> want;
  } cases[] = {
      {"month ends skip short months",
       "CRON_TZ=UTC 0 0 31 * *",
       "2024-01-31T00:00:00Z",
       {"2024-03-31T00:00:00Z", "2024-05-31T00:00:00Z"}},
      {"leap days, 2100 is no leap year",
       "TZ=UTC 0 0 29 2 *",
       "2023-03-01T00:00:00Z",
       {"2024-02-29T00:00:00Z", "2028-02-29T00:00:00Z"}},
      {"eight years across 2100",
       "TZ=UTC 0 0 29 2 *",
       "2096-03-01T00:00:00Z",
       {"2104-02-29T00:00:00Z"}},
      {"both day fields restricted: either matches",
       "TZ=UTC 0 0 13 * fri",
       "2024-09-01T00:00:00Z",
       {"2024-09-06T00:00:00Z", "2024-09-13T00:00:00Z", "2024-09-20T00:00:00Z"}},
      {"weekday alone", "TZ=UTC 0 0 * * mon", "2024-01-01T00:00:00Z", {"2024-01-08T00:00:00Z"}},
      {"day of month with any weekday",
       "TZ=UTC 0 0 13 * ?",
       "2024-09-01T00:00:00Z",
       {"2024-09-13T00:00:00Z", "2024-10-13T00:00:00Z"}},
      {"steps and seconds",
       "TZ=UTC */20 * * * *",
       "2024-05-05T10:19:59.5Z",
       {"2024-05-05T10:20:00Z", "2024-05-05T10:40:00Z", "2024-05-05T11:00:00Z"}},
      {"zone prefix",
       "TZ=Asia/Tokyo 0 9 * * *",
       "2024-05-31T23:59:30Z",
       {"2024-06-01T09:00:00+09:00", "2024-06-02T09:00:00+09:00"}},
      {"skipped by spring forward: first instant after the gap",
       "TZ=America/New_York 30 2 * * *",
       "2024-03-10T05:00:00Z",
       {"2024-03-10T03:00:00-04:00", "2024-03-11T02:30:00-04:00"}},
      {"every half hour across spring forward",
       "TZ=America/New_York */30 * * * *",
       "2024-03-10T06:59:00Z",
       {"2024-03-10T03:00:00-04:00", "2024-03-10T03:30:00-04:00"}},
      {"repeated by fall back: once",
       "TZ=America/New_York 30 1 * * *",
       "2024-11-03T04:00:00Z",
       {"2024-11-03T01:30:00-04:00", "2024-11-04T01:30:00-05:00"}},
      {"inside the repeated hour",
       "TZ=Europe/Berlin 0 * * * *",
       "2024-10-27T01:10:00Z",
       {"2024-10-27T03:00:00+01:00"}},
  };
  // An ASSERT failing inside this loop returns from the whole test, so the later cases are not
  // run.
  for (const auto& c : cases) {
    auto s = ParseCron(c.spec);
    ASSERT_TRUE(s) << c.name << ": " << s.error().What();
    Time t = At(c.from);
    // Chaining shows that Next is strictly after its input: feeding back 03:00-04:00 in New York
    // yields the next day's 02:30, not the same instant again.
    for (const char* want : c.want) {
      auto next = s->Next(t);
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->RFC3339(), want) << c.name << " after " << t.RFC3339();
      t = *next;
    }
  }
  // Asked exactly at a matching instant, Next picks the next day; asked a millisecond before, it
  // picks that same instant.
  auto daily = ParseCron("TZ=UTC 0 3 * * *");
  EXPECT_EQ(daily->Next(At("2024-01-01T03:00:00Z"))->RFC3339(), "2024-01-02T03:00:00Z");
  EXPECT_EQ(daily->Next(At("2024-01-01T02:59:59.999Z"))->RFC3339(), "2024-01-01T03:00:00Z");
}

// No admitted month has these days, so Next searches its full span and returns nothing. The first
// spec has no zone prefix and uses the local zone.
TEST(CronTest, NeverMatchingExpressionsYieldNothing) {
  for (const char* spec : {"0 0 30 2 *", "0 0 31 4,6,9,11 *", "TZ=UTC 0 0 31 feb ?"}) {
    auto s = ParseCron(spec);
    ASSERT_TRUE(s) << spec;
    EXPECT_FALSE(s->Next(At("2024-01-01T00:00:00Z"))) << spec;
  }
}

}  // namespace
}  // namespace vendaro::platform
