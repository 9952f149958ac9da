/*
 * Parses five-field cron expressions into per-field bit sets and searches forward for the next
 * wall-clock minute that they admit. ParseCron strips an optional zone prefix, opens the zone
 * through GLib, and turns each field into a bit mask through ParseField and ParseValue. Next
 * converts an instant to local wall-clock seconds and walks days, skipping whole months that the
 * month field excludes. It filters days with DayMatches, scans hours and minutes, and maps each
 * candidate back to an instant with InstantOf, which settles daylight-saving gaps and repeats
 * through OffsetAt. The GTimeZone is held by a shared_ptr with g_time_zone_unref as its deleter,
 * so copies of a schedule share one zone.
 */
#include "internal/platform/cron.hpp"

#include <glib.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "internal/platform/strings.hpp"

namespace vendaro::platform {
namespace {

// Lower case, so that ParseValue's lowered input compares directly; index 0 maps to value 1
// through the month spec's name_base.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// The index equals the weekday number with 0 = Sunday, matching dow_ and DayMatches.
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

// The search gives up after this many days: every satisfiable expression matches within
// eight years (29 February skips at most one leap year, around 2100).
constexpr int64_t kSearchDays = 11 * 366;

// Limits, error label and optional name table for one of the five fields.
struct FieldSpec {
  const char* name;
  int min, max;
  const std::string_view* names;  // names[i] is the value min + i (months start at 1)
  size_t name_count;
  // Added to a name's index to give its value: 1 for months, 0 for weekdays.
  int name_base;
};

// Division that rounds toward negative infinity, so instants before the epoch land on the right
// day: FloorDiv(-1, 86400) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Names are tried first, case-insensitively, then a decimal number; whole is the complete field
// text, quoted in error messages.
Result<int> ParseValue(const FieldSpec& f, std::string_view text, std::string_view whole) {
  if (f.names != nullptr) {
    const std::string lower = ToLower(text);
    for (size_t i = 0; i < f.name_count; ++i) {
      if (lower == f.names[i]) return static_cast<int>(i) + f.name_base;
    }
  }
  int v = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars must consume all of text: "1x" fails here, and so does the empty text left before a
  // leading dash, as in "-1".
  if (text.empty() || ec != std::errc() || ptr != end) {
    return Fail(Errorf("{} field {}: {} is not a number", f.name, QuoteCut(whole), QuoteCut(text)));
  }
  if (v < f.min || v > f.max) {
    return Fail(
        Errorf("{} field {}: {} is outside {}-{}", f.name, QuoteCut(whole), v, f.min, f.max));
  }
  return v;
}

// One field: the set of values it admits, and whether it is plain "*" or "?".
struct Field {
  uint64_t bits = 0;
  bool any = false;
};

// Each comma element is a range, optionally followed by "/step". Its admitted values are ORed into
// bits, with bit v standing for value v, so duplicates and overlaps are harmless.
Result<Field> ParseField(const FieldSpec& f, std::string_view text) {
  Field out;
  if (text == "*" || text == "?") out.any = true;
  for (const std::string& part : Split(text, ",")) {
    const std::vector<std::string> range_step = Split(part, "/");
    // An empty part comes from doubled or trailing commas ("1,,2"); more than one slash ("1/2/3")
    // is also refused.
    if (part.empty() || range_step.size() > 2) {
      return Fail(
          Errorf("{} field {}: malformed element {}", f.name, QuoteCut(text), QuoteCut(part)));
    }
    const std::string_view range = range_step[0];
    // A bare "*" or "?" range keeps the full span of the field.
    int lo = f.min, hi = f.max, step = 1;
    if (range != "*" && range != "?") {
      // The first dash splits a range; with none, substr(0, npos) takes the whole text as a single
      // value.
      const auto dash = range.find('-');
      auto first = ParseValue(f, range.substr(0, dash), text);
      if (!first) return Fail(first.error());
      lo = hi = *first;
      if (dash != std::string_view::npos) {
        auto last = ParseValue(f, range.substr(dash + 1), text);
        if (!last) return Fail(last.error());
        hi = *last;
        if (lo > hi) {
          return Fail(Errorf("{} field {}: range {} runs backwards", f.name, QuoteCut(text),
                             QuoteCut(range)));
        }
      } else if (range_step.size() == 2) {
        hi = f.max;  // "start/step" runs to the end of the field
      }
    }
    if (range_step.size() == 2) {
      const std::string& s = range_step[1];
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), step);
      if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || step <= 0) {
        return Fail(Errorf("{} field {}: step {} is not a positive number", f.name, QuoteCut(text),
                           QuoteCut(s)));
      }
    }
    // Example: "5/10" in the minute field gives lo 5, hi 59 and step 10, which sets bits 5, 15,
    // 25, 35, 45 and 55.
    for (int v = lo; v <= hi; v += step) out.bits |= uint64_t{1} << v;
  }
  return out;
}

// Zone names reach GLib, which also reads absolute paths as zone files: only zone names
// and POSIX TZ rules are let through.
bool PlausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '/' || name[0] == ':') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') ||
                    std::string_view("_+-/:.,<>").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The steps run in order: optional zone prefix, then exactly five whitespace-separated fields; the
// first step that fails decides the error.
Result<CronSchedule> ParseCron(std::string_view spec) {
  std::string_view rest = TrimSpace(spec);
  if (rest.empty()) return Fail("empty cron expression");
  if (rest[0] == '@') {
    return Fail(Errorf("descriptors such as {} are not accepted", QuoteCut(Fields(rest)[0])));
  }
  CronSchedule s;
  // At most one prefix is taken, because of the break. The zone name runs to the first space, so
  // "TZ=UTC" alone leaves no fields and fails the field count.
  for (std::string_view prefix : {std::string_view("CRON_TZ="), std::string_view("TZ=")}) {
    if (!rest.starts_with(prefix)) continue;
    const auto space = rest.find(' ');
    const std::string_view name =
        rest.substr(prefix.size(), space == std::string_view::npos ? std::string_view::npos
                                                                   : space - prefix.size());
    // The name is screened before GLib sees it; a NULL from g_time_zone_new_identifier is reported
    // as an unknown zone.
    if (!PlausibleZoneName(name)) return Fail(Errorf("invalid time zone {}", QuoteCut(name)));
    GTimeZone* zone = g_time_zone_new_identifier(std::string(name).c_str());
    if (zone == nullptr) return Fail(Errorf("unknown time zone {}", QuoteCut(name)));
    s.zone_.reset(zone, g_time_zone_unref);
    s.zone_name_ = std::string(name);
    rest = space == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(space));
    break;
  }
  // Without a prefix, zone_name_ stays empty, which Zone() reports for the local zone.
  if (!s.zone_) s.zone_.reset(g_time_zone_new_local(), g_time_zone_unref);

  const std::vector<std::string> fields = Fields(rest);
  if (fields.size() != 5) {
    return Fail(Errorf("expected exactly 5 fields, found {}: {}", fields.size(), QuoteCut(rest)));
  }
  static const FieldSpec kSpecs[5] = {
      {"minute", 0, 59, nullptr, 0, 0},
      {"hour", 0, 23, nullptr, 0, 0},
      {"day-of-month", 1, 31, nullptr, 0, 0},
      {"month", 1, 12, kMonthNames.data(), kMonthNames.size(), 1},
      {"day-of-week", 0, 6, kDayNames.data(), kDayNames.size(), 0},
  };
  Field parsed[5];
  for (int i = 0; i < 5; ++i) {
    auto f = ParseField(kSpecs[i], fields[i]);
    if (!f) return Fail(f.error());
    parsed[i] = *f;
  }
  // Bit positions equal field values, so bit 0 of dom_ and month_ is never set.
  s.minute_ = std::bitset<60>(parsed[0].bits);
  s.hour_ = std::bitset<24>(parsed[1].bits);
  s.dom_ = std::bitset<32>(parsed[2].bits);
  s.month_ = std::bitset<13>(parsed[3].bits);
  s.dow_ = std::bitset<7>(parsed[4].bits);
  s.dom_any_ = parsed[2].any;
  s.dow_any_ = parsed[4].any;
  return s;
}

// The UTC offset in seconds that is in force at a Unix instant, taken from the GLib interval that
// holds it.
int CronSchedule::OffsetAt(int64_t instant) const {
  const gint interval = g_time_zone_find_interval(zone_.get(), G_TIME_TYPE_UNIVERSAL, instant);
  return g_time_zone_get_offset(zone_.get(), interval);
}

int64_t CronSchedule::InstantOf(int64_t local) const {
  // Offsets on either side of this wall-clock time; zones change at most once in two days.
  const int before = OffsetAt(local - 86400);
  const int after = OffsetAt(local + 86400);
  // A candidate is consistent when the zone really has the offset used to build it. A time
  // repeated by a fall-back change has two consistent candidates; an ordinary time gives the same
  // instant from both.
  const int64_t u1 = local - before, u2 = local - after;
  const bool ok1 = OffsetAt(u1) == before, ok2 = OffsetAt(u2) == after;
  if (ok1 && ok2) return std::min(u1, u2);  // repeated: the first occurrence
  if (ok1) return u1;
  if (ok2) return u2;
  // Neither candidate is consistent and the offset did not rise: u1, built with the earlier
  // offset, is returned.
  if (after <= before) return u1;
  // Skipped by a forward change: the first instant with the new offset.
  int64_t lo = u2, hi = u1;  // OffsetAt(lo) == before, OffsetAt(hi) == after
  // Example for New York at local 02:30 on 2024-03-10: before is -18000 and after is -14400. u1
  // (07:30Z) already has -14400 and u2 (06:30Z) still has -18000, so the search returns 07:00Z,
  // shown as 03:00-04:00.
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (OffsetAt(mid) == before ? lo : hi) = mid;
  }
  return hi;
}

// When either day field is plain "*" or "?", both must match, and the unrestricted one always
// does; when both are restricted, either one suffices. With "0 0 13 * fri", Friday 6 September,
// Friday 13 and Friday 20 all match.
bool CronSchedule::DayMatches(int year, int month, int day) const {
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Adding 11 keeps the value positive for days before the epoch: days -1 gives (-1+11)%7 = 3,
  // Wednesday, and days 0 gives 4, Thursday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const bool dom = dom_[static_cast<size_t>(day)], dow = dow_[static_cast<size_t>(weekday)];
  if (dom_any_ || dow_any_) return dom && dow;
  return dom || dow;
}

// The search starts at the minute that contains t itself and keeps only candidates strictly later
// than t. A call made exactly at a matching instant therefore moves on to the next one.
std::optional<Time> CronSchedule::Next(const Time& t) const {
  const int64_t local = t.Unix() + OffsetAt(t.Unix());
  const int64_t first_day = FloorDiv(local, 86400);
  // The local minute of the day at t: for 10:19:59.5 UTC this is 619, so hour 10 starts scanning
  // at minute 19.
  const int first_minute = static_cast<int>((local - first_day * 86400) / 60);
  for (int64_t d = first_day; d <= first_day + kSearchDays; ++d) {
    int64_t y = 0;
    unsigned m = 0, dd = 0;
    CivilFromDays(d, y, m, dd);
    // Months outside month_ are skipped whole: d is set to the day before the next month's first
    // day, and the loop's ++d lands on that first day.
    if (!month_[m]) {
      // On to the first day of the next month.
      d = DaysFromCivil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) - 1;
      continue;
    }
    if (!DayMatches(static_cast<int>(y), static_cast<int>(m), static_cast<int>(dd))) continue;
    // Only the first day is cut at the starting minute; later days scan from midnight.
    const int start = d == first_day ? first_minute : 0;
    for (int h = start / 60; h < 24; ++h) {
      if (!hour_[static_cast<size_t>(h)]) continue;
      for (int mi = h == start / 60 ? start % 60 : 0; mi < 60; ++mi) {
        if (!minute_[static_cast<size_t>(mi)]) continue;
        // The candidate is built as local seconds, then mapped to a real instant so that gaps and
        // repeats follow the class's rules.
        const int64_t instant = InstantOf(d * 86400 + h * 3600 + mi * 60);
        const Time when = Time::FromUnix(instant);
        // The result carries the zone's offset at that instant, so it prints as local time, such
        // as 09:00:00+09:00 for Tokyo.
        if (when > t) return when.WithOffset(OffsetAt(instant));
      }
    }
  }
  // Reached when no minute within kSearchDays days matches, as with 30 February.
  return std::nullopt;
}

}  // namespace vendaro::platform
