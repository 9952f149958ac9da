/*
 * Checks how the locale list is read from environment variables and which translation is picked
 * with it.
 */
#include "internal/adapter/appstream/locale.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/adapter/appstream/component.hpp"

namespace vendaro::appstream {
namespace {

using ::testing::ElementsAreArray;

TEST(LocalesFromEnvironment, FirstNonBlankVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    Locales want;
  };
  // Each case lists the variables that are set. An empty expectation comes from a C or POSIX value
  // or from no variable set.
  const std::vector<Case> cases = {
      {{{"LANG", "de_DE.UTF-8"}}, {"de_DE", "de"}},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {}},
      {{{"LC_ALL", "   "}, {"LC_MESSAGES", "pt-BR"}, {"LANG", "de_DE"}}, {"pt-BR", "pt"}},
      {{{"LANG", " sr_RS.UTF-8@latin "}}, {"sr_RS", "sr"}},
      {{{"LANG", "ca@valencia"}}, {"ca"}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "_x"}}, {"_x"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // A name missing from the map reads as unset, the nullptr getenv gives.
    const Locales got = LocalesFromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_THAT(got, ElementsAreArray(c.want)) << ::testing::PrintToString(c.env);
  }
}

TEST(PickLocalizedText, LocaleOrderThenUntranslatedThenFirst) {
  const std::vector<localizedText> names = {
      {"fr", "Cartes"}, {"de_AT", "Landkarten"}, {"", "Maps"}, {"DE", "Karten"}};
  const std::vector<localizedText> translated_only = {{"fr", "Cartes"}, {"it", "Mappe"}};
  struct Case {
    const std::vector<localizedText>* list;
    Locales locales;
    std::string want;
  };
  // Ranks traced: with {"de_DE"}, every translated entry ranks 3 and the untranslated one ranks 2,
  // hence "Maps". With no locales the untranslated entry ranks 0. Equal ranks go to the earlier
  // entry, hence "Cartes" for {"de"}.
  const std::vector<Case> cases = {
      {&names, {"de_DE", "de"}, "Karten"},  // "de" equals "DE" ignoring case before de_AT
      {&names, {"de_AT"}, "Landkarten"},
      {&names, {"de_DE"}, "Maps"},  // no exact, and de_DE is not a language part
      {&names, {"FR_CA", "fr"}, "Cartes"},
      {&names, {}, "Maps"},
      {&translated_only, {"de"}, "Cartes"},
      {&translated_only, {"pt", "it"}, "Mappe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickLocalizedText(*c.list, c.locales), c.want) << ::testing::PrintToString(c.locales);
  }
  const std::vector<localizedText> de_at = {{"de_AT", "Landkarten"}, {"", "Maps"}};
  // "de_AT" ranks 3 through its language part, ahead of the untranslated entry at 4.
  EXPECT_EQ(pickLocalizedText(de_at, {"de_DE", "de"}), "Landkarten");
  EXPECT_EQ(pickLocalizedText({}, {"de"}), "");
  EXPECT_EQ(pickLocalizedXML({{"", "<p>a</p>"}, {"de", "<p>b</p>"}}, {"de"}), "<p>b</p>");
}

}  // namespace
}  // namespace vendaro::appstream
