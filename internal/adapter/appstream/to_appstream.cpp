/*
 * Turns a parsed Component into an api::AppStream record, choosing developer, captions, release
 * notes and description for the given locales. Links are kept per type. Verification comes from
 * custom and metadata key/value lists merged by key. A record with none of its own content is
 * dropped as nullopt. SummaryDescription returns only the localized summary and the plain
 * description text.
 */
#include <algorithm>
#include <initializer_list>

#include "internal/adapter/appstream/component.hpp"
#include "internal/adapter/appstream/markup.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appstream {

namespace {

// The chosen markup without a copy.
std::string_view chosenMarkup(const std::vector<localizedXML>& list, const Locales& locales) {
  const size_t i = chosenIndex(list, locales);
  // chosenIndex reports no match as npos, which becomes an empty view, so callers see it as no
  // markup at all.
  return i == std::string::npos ? std::string_view() : std::string_view(list[i].Inner);
}

constexpr std::string_view kVerificationPrefix = "flathub::verification::";

std::string pickDeveloper(const Component& c, const Locales& locales) {
  std::string name = pickLocalizedText(c.Developer.Names, locales);
  // The <developer> name wins; the legacy list is read only when that yields empty text.
  if (name.empty()) name = pickLocalizedText(c.DeveloperLegacy, locales);
  return name;
}

void SetLink(api::AppStream& a, const url& u) {
  std::string* target = nullptr;
  if (u.Type == "help")
    target = &a.HelpURL;
  else if (u.Type == "donation")
    target = &a.DonationURL;
  else if (u.Type == "translate")
    target = &a.TranslateURL;
  else if (u.Type == "bugtracker")
    target = &a.BugtrackerURL;
  else if (u.Type == "contribute")
    target = &a.ContributeURL;
  else if (u.Type == "vcs-browser")
    target = &a.VCSBrowserURL;
  // Only the first non-empty URL of each type is kept; types not listed, such as homepage, are
  // ignored.
  if (target != nullptr && target->empty()) *target = u.Ref;
}

// The shown image: the last "source" one, and the widest "thumbnail" of known width.
struct ShotImages {
  const image* source = nullptr;
  const image* thumbnail = nullptr;
};

ShotImages PickImages(const screenshot& s) {
  ShotImages out;
  for (const auto& img : s.Images) {
    // Each source overwrites the one before, so the last wins; a thumbnail of width 0 is never
    // picked, and of widths 224 and 112 the 224 one is.
    if (img.Type == "source") out.source = &img;
    if (img.Type == "thumbnail" && img.Width > 0 &&
        (out.thumbnail == nullptr || img.Width > out.thumbnail->Width)) {
      out.thumbnail = &img;
    }
  }
  return out;
}

}  // namespace

std::string formatLogin(std::string_view login_name, std::string_view provider) {
  if (login_name.empty()) return {};
  if (provider.empty()) return std::string(login_name);
  std::string_view display = provider;
  // Providers not listed are shown as given, so ("dev", "codeberg") gives "dev on codeberg".
  if (provider == "github")
    display = "GitHub";
  else if (provider == "gitlab" || provider == "kde_gitlab" || provider == "gnome_gitlab")
    display = "GitLab";
  else if (provider == "google")
    display = "Google";
  return fmt::format("{} on {}", login_name, display);
}

namespace {

// The verification entries of the lists in order; a later value replaces an earlier one.
void verifyFrom(api::AppStream& record,
                std::initializer_list<const std::vector<customValue>*> lists) {
  std::vector<std::pair<std::string_view, std::string_view>> v;
  for (const auto* list : lists) {
    for (const auto& cv : *list) {
      if (!cv.Key.starts_with(kVerificationPrefix)) continue;
      const std::string_view key = std::string_view(cv.Key).substr(kVerificationPrefix.size());
      const std::string_view value = platform::TrimSpace(cv.Text);
      auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.first == key; });
      if (it != v.end())
        it->second = value;
      else
        v.emplace_back(key, value);
    }
  }
  auto get = [&](std::string_view key) {
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.first == key; });
    return it == v.end() ? std::string_view() : it->second;
  };
  // Nothing is set unless verified is exactly "true" after trimming; a method other than website
  // or login_provider leaves VerifiedBy empty.
  if (get("verified") != "true") return;
  record.Verified = true;
  const std::string_view method = get("method");
  if (method == "website") {
    record.VerifiedBy = std::string(get("website"));
  } else if (method == "login_provider") {
    record.VerifiedBy = formatLogin(get("login_name"), get("login_provider"));
  }
}

}  // namespace

void applyVerification(api::AppStream& record, const std::vector<customValue>& values) {
  verifyFrom(record, {&values});
}

std::optional<api::AppStream> Component::ToAppStream(std::string_view, std::string_view origin,
                                                     const Locales& locales,
                                                     std::string* description) const {
  api::AppStream a;
  a.Developer = pickDeveloper(*this, locales);
  a.ProjectGroup = ProjectGroup;
  a.Categories = Categories.Items;
  a.Keywords = Keywords.Items;
  a.OriginRemote = std::string(origin);
  if (!ContentRating.Type.empty()) a.ContentRating = ContentRating.Type;
  a.ContentRatingAge = contentRatingAge(ContentRating.Attributes);

  // Metadata comes after Custom, so its value replaces Custom's for the same verification key.
  verifyFrom(a, {&Custom.Values, &Metadata.Values});

  for (const auto& u : URLs) {
    if (!u.Ref.empty()) SetLink(a, u);
  }
  for (const auto& t : Translations) {
    if (!t.Locale.empty()) a.Translations.push_back(t.Locale);
  }
  for (const auto& s : Screenshots.Items) {
    const ShotImages imgs = PickImages(s);
    api::Screenshot shot;
    shot.Thumbnail = imgs.thumbnail != nullptr ? imgs.thumbnail->URL : std::string();
    shot.URL = imgs.source != nullptr ? imgs.source->URL : std::string();
    // A screenshot without a source falls back to its thumbnail, and one with neither URL is
    // skipped.
    if (shot.URL.empty()) shot.URL = shot.Thumbnail;
    if (shot.URL.empty()) continue;
    shot.Caption = pickLocalizedText(s.Captions, locales);
    a.Screenshots.push_back(std::move(shot));
  }
  for (const auto& r : Releases.Items) {
    api::Release rel;
    rel.Version = r.Version;
    // The date string wins; the timestamp is copied as it stands only when no date is given.
    rel.Date = !r.Date.empty() ? r.Date : r.Timestamp;
    rel.Notes = stripDescriptionMarkup(chosenMarkup(r.Descriptions, locales));
    a.Releases.push_back(std::move(rel));
  }
  if (description != nullptr) {
    // One readDescription pass fills both the plain text and the paragraphs when the caller asks
    // for the text.
    auto text = readDescription(chosenMarkup(Descriptions, locales));
    *description = std::move(text.plain);
    a.Paragraphs = std::move(text.paragraphs);
  } else {
    a.Paragraphs = paragraphsFromMarkup(chosenMarkup(Descriptions, locales));
  }

  // Origin, verification, links, translations and content rating do not count here, so a component
  // with only those yields nullopt.
  if (a.Categories.empty() && a.Keywords.empty() && a.Screenshots.empty() && a.Releases.empty() &&
      a.Paragraphs.empty() && a.Developer.empty() && a.ProjectGroup.empty()) {
    return std::nullopt;
  }
  return a;
}

std::pair<std::string, std::string> Component::SummaryDescription(const Locales& locales) const {
  return {pickLocalizedText(Summaries, locales),
          stripDescriptionMarkup(chosenMarkup(Descriptions, locales))};
}

}  // namespace vendaro::appstream
