/*
 * Converts between values and the text forms stored in the backend's columns: JSON string arrays
 * for path lists, RFC 3339 stamps, and the catalogue's "date time[.fraction] ±hhmm zone" form.
 * Failures to parse come back as an empty list, the zero time or nullopt instead of an error.
 */
#include "internal/adapter/appimage/rows.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "internal/platform/json.hpp"

namespace vendaro::appimage {

std::vector<std::string> decodePathList(std::string_view json) {
  std::vector<std::string> out;
  if (json.empty()) return out;
  auto j = platform::ParseJson(json);
  if (!j || !j->is_array()) return out;
  for (const auto& item : *j) {
    // One element that is not a string discards the whole list, so ["a",1] gives an empty list.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string encodePathList(const std::vector<std::string>& list, std::string_view empty_form) {
  if (list.empty()) return std::string(empty_form);
  platform::Json j = platform::Json::array();
  for (const auto& s : list) j.push_back(s);
  return platform::DumpJson(j);
}

std::string stampText(const platform::Time& t) {
  // Going through Unix seconds drops any fraction, so 12:00:00.7 is written as 12:00:00Z.
  return platform::Time::FromUnix(t.Unix()).UTC().RFC3339();
}

platform::Time parseStamp(std::string_view text) {
  auto t = platform::ParseRFC3339(text);
  return t ? *t : platform::Time{};
}

std::string catalogTimeText(const platform::Time& t) {
  const auto u = t.UTC();
  const auto c = u.ToCivil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (u.Nanosecond() != 0) {
    // Padded to nine digits, then trailing zeros stripped: 250000000 ns becomes ".25".
    std::string frac = fmt::format("{:09d}", u.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

std::optional<platform::Time> parseCatalogTime(std::string_view text) {
  // date, time with an optional fraction, offset, zone abbreviation
  int y, mo, d, h, mi, s;
  int consumed = 0;
  const std::string str(text);
  // %n stores the characters consumed and is not counted in sscanf's return, so exactly six fields
  // must convert.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) !=
      6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(str).substr(static_cast<size_t>(consumed));
  int32_t nanos = 0;
  if (rest.starts_with(".")) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits past the ninth are skipped, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (rest.front() - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    // Scales the digits read up to nanoseconds: ".25" gives 25 × 10^7 = 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  // Needs a space, a sign and four digits; anything after the offset, such as the zone
  // abbreviation, is not checked. "-0130" gives -(3600 + 1800) = -5400 seconds.
  if (rest.size() >= 6 && rest[0] == ' ' && (rest[1] == '+' || rest[1] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(2, 4)).c_str(), "%2d%2d", &oh, &om) != 2) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (rest[1] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return platform::Time::FromCivil({y, mo, d, h, mi, s}, offset, nanos);
}

}  // namespace vendaro::appimage
