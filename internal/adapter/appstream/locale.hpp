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

// How well a language tag fits the locales, lower is better: 2i for the i-th locale exactly
// (ignoring case), 2i+1 for its language part, then the untranslated entry, then any other.
// The chosen entry of a list is the first one of the lowest rank.
size_t localeRank(std::string_view lang, const Locales& locales);

// Index of the entry a translated text is chosen from (see pickLocalizedText), or npos for
// an empty list. T has a member Lang.
template <class T>
size_t chosenIndex(const std::vector<T>& list, const Locales& locales) {
  size_t best = std::string::npos;
  size_t best_rank = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const size_t rank = localeRank(list[i].Lang, locales);
    if (best == std::string::npos || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

}  // namespace vendaro::appstream
