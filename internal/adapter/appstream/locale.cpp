#include "internal/adapter/appstream/locale.hpp"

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
  static const Locales locales =
      LocalesFromEnvironment([](const char* n) { return std::getenv(n); });
  return locales;
}

std::string_view languagePart(std::string_view lang) {
  const auto sep = lang.find_first_of("_-");
  if (sep == std::string_view::npos || sep == 0) return lang;
  return lang.substr(0, sep);
}

size_t localeRank(std::string_view lang, const Locales& locales) {
  for (size_t i = 0; i < locales.size(); ++i) {
    if (EqualFold(lang, locales[i])) return 2 * i;
    if (!lang.empty() && EqualFold(languagePart(lang), locales[i])) return 2 * i + 1;
  }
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
