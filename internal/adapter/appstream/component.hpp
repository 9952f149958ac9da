// AppStream components as read from catalogues ("components") and metainfo files
// ("component"), and what is derived from them: the shared AppStream record, icons and texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adapter/appstream/locale.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::appstream {

struct localizedText {
  std::string Lang;  // "lang" (xml:lang); empty for the untranslated text
  std::string Text;
};

struct localizedXML {
  std::string Lang;
  std::string Inner;  // the element's inner markup, unparsed
};

struct developer {
  std::vector<localizedText> Names;
};

struct url {
  std::string Type;
  std::string Ref;
};

struct icon {
  std::string Type;  // "stock", "cached", "remote", "local"
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Path;  // file name, URL or stock name
};

struct image {
  std::string Type;  // "source", "thumbnail"
  int64_t Width = 0;
  int64_t Height = 0;
  std::string URL;
};

struct screenshot {
  std::string Type;
  std::vector<localizedText> Captions;
  std::vector<image> Images;
};

struct release {
  std::string Version;
  std::string Date;
  std::string Timestamp;
  std::vector<localizedXML> Descriptions;
};

struct contentAttribute {
  std::string ID;
  std::string Value;
};

struct customValue {
  std::string Key;
  std::string Text;
};

struct translation {
  std::string Locale;
};

// The wrappers of repeated children ("categories" holds "category" items, ...).
struct itemList {
  std::vector<std::string> Items;
};
struct screenshotList {
  std::vector<screenshot> Items;
};
struct releaseList {
  std::vector<release> Items;
};
struct contentRating {
  std::string Type;
  std::vector<contentAttribute> Attributes;
};
struct replaceList {
  std::vector<std::string> IDs;
};
struct bundle {
  std::string Type;
  std::string Ref;
};
struct customValues {
  std::vector<customValue> Values;
};

struct Component {
  std::string XMLName;  // "component"
  std::string Type;
  std::string ID;
  std::vector<localizedText> Names;
  std::vector<localizedText> Summaries;
  std::vector<localizedXML> Descriptions;
  developer Developer;
  std::vector<localizedText> DeveloperLegacy;
  std::string ProjectGroup;
  std::vector<url> URLs;
  std::vector<icon> Icons;
  itemList Categories;
  itemList Keywords;
  screenshotList Screenshots;
  releaseList Releases;
  contentRating ContentRating;
  std::vector<translation> Translations;
  std::string ProjectLicense;
  std::vector<std::string> Extends;
  replaceList Replaces;
  bundle Bundle;
  customValues Custom;
  customValues Metadata;

  // The shared record with OriginRemote = origin, or none when the component carries no
  // categories, keywords, screenshots, releases, paragraphs, developer or project group.
  // icon_base has no effect on the result. With description set, it also receives the
  // plain-text description (SummaryDescription's second), read along with the paragraphs.
  std::optional<api::AppStream> ToAppStream(std::string_view icon_base, std::string_view origin,
                                            const Locales& locales = PreferredLocales(),
                                            std::string* description = nullptr) const;
  // A "file://" URL of the widest cached icon that exists under icon_base, else the first
  // remote icon, else the first stock icon name, else empty.
  std::string IconPath(std::string_view icon_base) const;
  // Pixel size to icon URL (cached files that exist, remote URLs); none when empty.
  std::optional<std::map<int64_t, std::string>> IconPaths(std::string_view icon_base) const;
  // The localized summary and the plain-text description.
  std::pair<std::string, std::string> SummaryDescription(
      const Locales& locales = PreferredLocales()) const;
};

// The root of a catalogue.
struct components {
  std::string XMLName;  // "components", or "component" for a metainfo file
  std::string Origin;
  std::vector<Component> Components;
};

// Minimum age from OARS content attributes; 0 when no attribute counts.
int64_t contentRatingAge(const std::vector<contentAttribute>& attributes);

// Sets Verified and VerifiedBy from "flathub::verification::*" values (later ones win).
void applyVerification(api::AppStream& record, const std::vector<customValue>& values);

// "name on Provider", the name alone without a provider, empty without a name.
std::string formatLogin(std::string_view login_name, std::string_view provider);

}  // namespace vendaro::appstream

namespace vendaro::appstream {

// The text for the locales: per locale an exact language tag (ignoring case), then a tag
// whose language part is the locale; else the untranslated entry; else the first.
std::string pickLocalizedText(const std::vector<localizedText>& list,
                              const Locales& locales = PreferredLocales());
std::string pickLocalizedXML(const std::vector<localizedXML>& list,
                             const Locales& locales = PreferredLocales());

}  // namespace vendaro::appstream
