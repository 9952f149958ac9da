// The user's preferred locales and the choice of a translated text among its variants.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro::appstream {

// Most preferred first.
using Locales = std::vector<std::string>;

// From LC_ALL, LC_MESSAGES and LANG, read once on the first call (at start-up) and kept.
const Locales& PreferredLocales();

// The list for an environment: the first of LC_ALL, LC_MESSAGES, LANG that is not blank.
Locales LocalesFromEnvironment(const std::function<const char*(const char*)>& getenv);

// "de" for "de_AT" or "de-AT"; the whole text when the separator is first or missing.
std::string_view languagePart(std::string_view lang);

// Index of the entry a translated text is chosen from (see pickLocalizedText), or npos for
// an empty list. T has a member Lang.
template <class T>
size_t chosenIndex(const std::vector<T>& list, const Locales& locales);

bool langMatches(std::string_view lang, std::string_view locale, bool by_language_part);

template <class T>
size_t chosenIndex(const std::vector<T>& list, const Locales& locales) {
  if (list.empty()) return std::string::npos;
  for (const auto& locale : locales) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (langMatches(list[i].Lang, locale, false)) return i;
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].Lang.empty() && langMatches(list[i].Lang, locale, true)) return i;
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Lang.empty()) return i;
  }
  return 0;
}

}  // namespace vendaro::appstream
