/*
 * Converts between Unix seconds and civil dates, and reads and writes RFC 3339 text and Go-style
 * duration text. A Time keeps UTC seconds, a nanosecond part and a display offset. FromUnix
 * carries nanoseconds into seconds, and Add, FromSystem and FromCivil all build through it.
 * ToCivil and FromCivil apply the offset on top of the stored instant, using DaysFromCivil and
 * CivilFromDays.
 */
#include "internal/platform/time.hpp"

#include <cstdio>
#include <limits>

#include "internal/platform/strings.hpp"

namespace vendaro::platform {

// Shifts the year to start in March so the leap day falls last, then counts whole 400-year eras of
// 146097 days plus the days within the era. Trace 1970-01-01: y becomes 1969, era 4, yoe 369, doy
// 306, doe 135080, and 4*146097+135080 = 719468, which the last line subtracts to give 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: moves to the same March-based origin, splits off eras, recovers the
// year of era, day and month, then moves January and February into the next year; day 0 gives
// 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

namespace {
// Division rounding toward negative infinity, unlike C++'s truncation: FloorDiv(-1, 86400) is -1,
// not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  // Carries whole seconds out of nanos so nsec_ ends in 0..999999999; nanos -1 gives one second
  // less and nsec_ 999999999.
  seconds += FloorDiv(nanos, 1'000'000'000);
  nanos -= FloorDiv(nanos, 1'000'000'000) * 1'000'000'000;
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

Time Time::UTC() const { return WithOffset(0); }

Time Time::WithOffset(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  // Keeps this time's offset; the nanosecond sum may pass a second or go negative, and FromUnix
  // folds it back.
  Time t = FromUnix(sec_, static_cast<int64_t>(nsec_) + d.count());
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(const Time& other) const {
  return std::chrono::seconds(sec_ - other.sec_) + std::chrono::nanoseconds(nsec_ - other.nsec_);
}

Time::Civil Time::ToCivil() const {
  // Shifts to local seconds first so date and hour are those of the offset; FloorDiv keeps rem in
  // 0..86399, so -1 gives 1969-12-31 23:59:59.
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return Civil{static_cast<int>(y),
               static_cast<int>(m),
               static_cast<int>(d),
               static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60)};
}

Time Time::FromCivil(const Civil& c, int offset_seconds, int32_t nanos) {
  const int64_t days =
      DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  // Subtracts the offset because the civil fields are local: 00:00 at +01:00 is 23:00 UTC the day
  // before.
  Time t =
      FromUnix(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset_seconds, nanos);
  t.offset_ = offset_seconds;
  return t;
}

std::string Time::RFC3339() const {
  const Civil c = ToCivil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Gregorian lengths with the leap rule of 4, 100 and 400; month must be 1..12 because it indexes
// kDays.
int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(fmt::format("parsing time {}: cannot parse as RFC 3339", GoQuote(s)));
  };
  Time::Civil c{};
  // The size check guards every fixed index up to 19; 20 bytes is the shortest form, date, time
  // and Z.
  if (!Digits(s, 0, 4, c.year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, c.month) ||
      s[7] != '-' || !Digits(s, 8, 2, c.day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, c.hour) || s[13] != ':' || !Digits(s, 14, 2, c.minute) || s[16] != ':' ||
      !Digits(s, 17, 2, c.second)) {
    return bad();
  }
  // Month is tested before DaysIn is reached, so DaysIn never sees a month outside 1..12.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysIn(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // Each digit is weighted by the next lower power of ten; after nine digits scale is 0, so
    // further digits add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Needs the form sign, hh, colon, mm; the size test keeps s[pos + 3] in range.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  return Time::FromCivil(c, offset, nanos);
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped.
std::string FormatFrac(uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Walks the prec low digits from the right, keeping them only from the first non-zero one:
  // FormatFrac(1500000, 6) keeps "5" and leaves v 1, giving 1.5.
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!digits.empty()) out += "." + digits;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  const bool neg = n < 0;
  // Negates through n+1 so the most negative count does not overflow before becoming unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      // Microseconds with three fraction digits: 1500 ns gives 1.5 with the microsecond suffix.
      out = FormatFrac(u, 3) + "\xc2\xb5s";
    } else {
      out = FormatFrac(u, 6) + "ms";
    }
  } else {
    // From one second up, the remainder within a minute is the seconds part and whole minutes and
    // hours are prefixed: 90 minutes gives 0s, 30m, 1h, so 1h30m0s.
    const std::string secs = FormatFrac(u % 60'000'000'000ULL, 9) + "s";
    u /= 60'000'000'000ULL;
    if (u > 0) {
      const uint64_t mins = u % 60;
      u /= 60;
      out = std::to_string(mins) + "m" + secs;
      if (u > 0) out = std::to_string(u) + "h" + out;
    } else {
      out = secs;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteCut(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, with or without a sign, is the one value accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      any = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += (s[i] - '0') * scale;
        ++i;
        any = true;
      }
    }
    // A number needs a digit on one side of the point, so ".s" is refused while "1.s" and ".5s"
    // pass.
    if (!any) return invalid();
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    // The unit runs up to the next digit or point, which lets terms follow each other: "1h30m" is
    // 1h then 30m.
    const std::string_view unit = s.substr(i, j - i);
    if (unit.empty()) return Fail("time: missing unit in duration " + GoQuote(orig));
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return Fail("time: unknown unit " + GoQuote(unit) + " in duration " + GoQuote(orig));
    total += (static_cast<long double>(whole) + frac) * mult;
    // Checked after each term so a value past the int64 range fails instead of wrapping; 1h30m
    // sums to 5.4e12.
    if (total > 9223372036854775807.0L) return invalid();
    s.remove_prefix(j);
  }
  const auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

}  // namespace vendaro::platform
