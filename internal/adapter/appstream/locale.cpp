/*
 * Works out the user's preferred locales from the environment and ranks language tags against
 * them, so that one translation can be picked from a list. LocalesFromEnvironment builds the list
 * and PreferredLocales caches it. localeRank, through SameTag and languagePart, gives the rank
 * that chosenIndex minimizes for pickLocalizedText and pickLocalizedXML.
 */
#include "internal/adapter/appstream/locale.hpp"

#include <algorithm>
#include <cstdlib>

#include "internal/adapter/appstream/component.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appstream {

using platform::EqualFold;
using platform::TrimSpace;

Locales LocalesFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  std::string_view value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v != nullptr && !TrimSpace(v).empty()) {
      value = TrimSpace(v);
      break;
    }
  }
  // Cutting the codeset at '.' and then the modifier at '@' turns " sr_RS.UTF-8@latin " into
  // "sr_RS". "C.UTF-8" becomes "C" and so yields an empty list.
  value = value.substr(0, value.find('.'));
  value = value.substr(0, value.find('@'));
  if (value.empty() || value == "C" || value == "POSIX") return {};
  Locales out{std::string(value)};
  if (const auto lang = languagePart(value); lang.size() != value.size()) {
    out.emplace_back(lang);
  }
  return out;
}

const Locales& PreferredLocales() {
  // A function-local static is initialized only once, so the environment is read on the first call
  // and later changes are not seen.
  static const Locales locales =
      LocalesFromEnvironment([](const char* n) { return std::getenv(n); });
  return locales;
}

std::string_view languagePart(std::string_view lang) {
  const auto sep = lang.find_first_of("_-");
  if (sep == std::string_view::npos || sep == 0) return lang;
  return lang.substr(0, sep);
}

namespace {

// EqualFold, without decoding when both texts are ASCII (language tags nearly always are).
bool SameTag(std::string_view a, std::string_view b) {
  // Tags of other languages nearly always differ in their first letter: two ASCII characters
  // are equal ignoring case only as the same letter, whatever follows them.
  if (!a.empty() && !b.empty()) {
    const auto x = static_cast<unsigned char>(a[0]), y = static_cast<unsigned char>(b[0]);
    const bool letter = (x | 0x20) >= 'a' && (x | 0x20) <= 'z';
    if (x < 0x80 && y < 0x80 && (letter ? (x | 0x20) != (y | 0x20) : x != y)) return false;
  }
  if (a.size() != b.size()) {
    const auto ascii = [](std::string_view s) {
      return std::all_of(s.begin(), s.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // ASCII case folding keeps the length, so pure ASCII texts of different lengths never match.
    // With any other byte present, EqualFold decides.
    if (ascii(a) && ascii(b)) return false;
    return EqualFold(a, b);
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 0x80 || y >= 0x80) return EqualFold(a, b);
    const bool letter = (x | 0x20) >= 'a' && (x | 0x20) <= 'z';
    if (letter ? (x | 0x20) != (y | 0x20) : x != y) return false;
  }
  return true;
}

}  // namespace

size_t localeRank(std::string_view lang, const Locales& locales) {
  for (size_t i = 0; i < locales.size(); ++i) {
    if (SameTag(lang, locales[i])) return 2 * i;
    // Only the entry's language part is matched, never the locale's. With {"de_DE", "de"}, "DE"
    // ranks 2 and "de_AT" ranks 3. With {"de_DE"} alone, "de_AT" matches nothing.
    if (!lang.empty() && SameTag(languagePart(lang), locales[i])) return 2 * i + 1;
  }
  // The untranslated entry (empty tag) ranks 2n and any other entry 2n+1, so with no locales the
  // untranslated entry wins.
  return 2 * locales.size() + (lang.empty() ? 0 : 1);
}

std::string pickLocalizedText(const std::vector<localizedText>& list, const Locales& locales) {
  const size_t i = chosenIndex(list, locales);
  return i == std::string::npos ? std::string() : list[i].Text;
}

std::string pickLocalizedXML(const std::vector<localizedXML>& list, const Locales& locales) {
  const size_t i = chosenIndex(list, locales);
  return i == std::string::npos ? std::string() : list[i].Inner;
}

}  // namespace vendaro::appstream
