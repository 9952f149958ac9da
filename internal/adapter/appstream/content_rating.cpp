/*
 * Derives a minimum age from OARS content attributes: each attribute id is looked up in a fixed
 * table, its value picks a column by severity, and the largest age across all attributes is
 * returned.
 */
#include <array>

#include "internal/adapter/appstream/component.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appstream {

namespace {

struct AgeRow {
  std::string_view id;
  // Indexed by the number Severity returns, so the column order must stay none, mild, moderate,
  // intense.
  std::array<int64_t, 4> ages;  // none, mild, moderate, intense
};

// OARS 1.0 and 1.1 content attributes mapped to Common Sense Media ages.
constexpr std::array<AgeRow, 28> kAgeTable = {{
    {"violence-cartoon", {0, 3, 4, 6}},
    {"violence-fantasy", {0, 3, 7, 8}},
    {"violence-realistic", {0, 4, 9, 14}},
    {"violence-bloodshed", {0, 9, 11, 18}},
    {"violence-sexual", {0, 18, 18, 18}},
    {"drugs-alcohol", {0, 11, 13, 16}},
    {"drugs-narcotics", {0, 12, 14, 17}},
    {"drugs-tobacco", {0, 10, 13, 13}},
    {"sex-nudity", {0, 12, 14, 14}},
    {"sex-themes", {0, 13, 14, 15}},
    {"language-profanity", {0, 8, 11, 14}},
    {"language-humor", {0, 3, 8, 14}},
    {"language-discrimination", {0, 9, 10, 11}},
    {"money-advertising", {0, 7, 8, 10}},
    {"money-gambling", {0, 7, 10, 18}},
    {"money-purchasing", {0, 12, 14, 15}},
    {"social-chat", {0, 4, 10, 13}},
    {"social-audio", {0, 15, 15, 15}},
    {"social-contacts", {0, 12, 12, 12}},
    {"social-info", {0, 0, 13, 13}},
    {"social-location", {0, 13, 13, 13}},
    {"sex-homosexuality", {0, 13, 14, 15}},
    {"sex-prostitution", {0, 12, 14, 18}},
    {"sex-adultery", {0, 8, 10, 18}},
    {"sex-appearance", {0, 10, 10, 15}},
    {"violence-worship", {0, 13, 15, 18}},
    {"violence-desecration", {0, 13, 15, 18}},
    {"violence-slavery", {0, 13, 15, 18}},
}};

// Values other than these three words after trimming, such as "none", empty or differently cased
// text, map to column 0, which is 0 in every row.
size_t Severity(std::string_view value) {
  value = platform::TrimSpace(value);
  if (value == "mild") return 1;
  if (value == "moderate") return 2;
  if (value == "intense") return 3;
  return 0;
}

}  // namespace

int64_t contentRatingAge(const std::vector<contentAttribute>& attributes) {
  int64_t age = 0;
  for (const auto& a : attributes) {
    for (const auto& row : kAgeTable) {
      if (row.id == a.ID) {
        // Example: violence-cartoon "mild" gives 3 and drugs-alcohol "intense" gives 16, so 16 is
        // returned; ids missing from the table are skipped, and an empty list yields 0.
        age = std::max(age, row.ages[Severity(a.Value)]);
        break;
      }
    }
  }
  return age;
}

}  // namespace vendaro::appstream
