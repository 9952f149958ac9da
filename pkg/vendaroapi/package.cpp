/*
 * Describes the JSON form of each package record as a field table, and builds every WriteJson and
 * FromJson on it, so writing and reading share keys and order. Always keys are written even when
 * empty; OmitEmpty keys only when set. The search-result and installed-package tables start with
 * the whole package table. This puts the base members at the top level, ahead of the derived ones,
 * matching the structs' inheritance from Package.
 */
#include "pkg/vendaroapi/package.hpp"

#include "internal/platform/json_fields.hpp"

namespace vendaro::api {

using platform::Json;
using platform::Status;

using platform::Always;
using platform::Fields;
using platform::JsonWriter;
using platform::OmitEmpty;
using platform::ReadFields;
using platform::WriteFields;

namespace {

// A screenshot always names its full-size URL; thumbnail and caption are optional.
constexpr auto kScreenshot =
    Fields(Always("url", &Screenshot::URL), OmitEmpty("thumbnail", &Screenshot::Thumbnail),
           OmitEmpty("caption", &Screenshot::Caption));

constexpr auto kRelease =
    Fields(Always("version", &Release::Version), OmitEmpty("date", &Release::Date),
           OmitEmpty("notes", &Release::Notes));

// Every catalogue key is optional here, listed in the same order as the struct's members.
constexpr auto kAppStream = Fields(
    OmitEmpty("developer", &AppStream::Developer),
    OmitEmpty("project_group", &AppStream::ProjectGroup),
    OmitEmpty("categories", &AppStream::Categories), OmitEmpty("keywords", &AppStream::Keywords),
    OmitEmpty("screenshots", &AppStream::Screenshots), OmitEmpty("releases", &AppStream::Releases),
    OmitEmpty("content_rating", &AppStream::ContentRating),
    OmitEmpty("content_rating_age", &AppStream::ContentRatingAge),
    OmitEmpty("translations", &AppStream::Translations),
    OmitEmpty("origin_remote", &AppStream::OriginRemote),
    OmitEmpty("paragraphs", &AppStream::Paragraphs),
    OmitEmpty("donation_url", &AppStream::DonationURL), OmitEmpty("help_url", &AppStream::HelpURL),
    OmitEmpty("bugtracker_url", &AppStream::BugtrackerURL),
    OmitEmpty("vcs_browser_url", &AppStream::VCSBrowserURL),
    OmitEmpty("contribute_url", &AppStream::ContributeURL),
    OmitEmpty("translate_url", &AppStream::TranslateURL),
    OmitEmpty("verified", &AppStream::Verified), OmitEmpty("verified_by", &AppStream::VerifiedBy));

// Only id, name and backend are always present; appstream goes through the boxed record that the
// struct keeps out of line.
constexpr auto kPackage = Fields(
    Always("id", &Package::ID), Always("name", &Package::Name),
    OmitEmpty("summary", &Package::Summary), OmitEmpty("description", &Package::Description),
    OmitEmpty("version", &Package::Version), Always("backend", &Package::Backend),
    OmitEmpty("app_id", &Package::AppID), OmitEmpty("icon_url", &Package::IconURL),
    OmitEmpty("icon_urls", &Package::IconURLs), OmitEmpty("homepage", &Package::Homepage),
    OmitEmpty("license", &Package::License), OmitEmpty("size", &Package::Size),
    OmitEmpty("installed_size", &Package::InstalledSize),
    OmitEmpty("addon_count", &Package::AddonCount),
    OmitEmpty("compatible_addon_count", &Package::CompatibleAddonCount),
    OmitEmpty("recent_downloads", &Package::RecentDownloads),
    OmitEmpty("appstream", &Package::AppStream), OmitEmpty("desktop_ids", &Package::DesktopIDs));

// Backend and ref are always written because ref is the id to hand back to that backend.
constexpr auto kSearchSource = Fields(
    Always("backend", &SearchSource::Backend), Always("ref", &SearchSource::Ref),
    OmitEmpty("version", &SearchSource::Version), OmitEmpty("source", &SearchSource::Source),
    OmitEmpty("installed", &SearchSource::Installed), OmitEmpty("scope", &SearchSource::Scope));

// Embedding kPackage first writes the package members before sources, source and installed.
// Installed is always written, so false is stated explicitly.
constexpr auto kSearchResult = Fields(kPackage, OmitEmpty("sources", &SearchResult::Sources),
                                      OmitEmpty("source", &SearchResult::Source),
                                      Always("installed", &SearchResult::Installed));

// installed_at, auto_updates and scope are always written, so a zero time or false stays visible;
// container_id is written only when set.
constexpr auto kInstalledPackage =
    Fields(kPackage, Always("installed_at", &InstalledPackage::InstalledAt),
           Always("auto_updates", &InstalledPackage::AutoUpdates),
           Always("scope", &InstalledPackage::Scope),
           OmitEmpty("container_id", &InstalledPackage::ContainerID));

}  // namespace

// Each pair below hands its record and table to the shared field code, so changing a table changes
// both directions at once.
void WriteJson(JsonWriter& w, const Screenshot& v) { WriteFields(w, v, kScreenshot); }
Status FromJson(const Json& in, Screenshot& v) { return ReadFields(in, v, kScreenshot); }

void WriteJson(JsonWriter& w, const Release& v) { WriteFields(w, v, kRelease); }
Status FromJson(const Json& in, Release& v) { return ReadFields(in, v, kRelease); }

void WriteJson(JsonWriter& w, const AppStream& v) { WriteFields(w, v, kAppStream); }
Status FromJson(const Json& in, AppStream& v) { return ReadFields(in, v, kAppStream); }

void WriteJson(JsonWriter& w, const Package& v) { WriteFields(w, v, kPackage); }
Status FromJson(const Json& in, Package& v) { return ReadFields(in, v, kPackage); }

void WriteJson(JsonWriter& w, const SearchSource& v) { WriteFields(w, v, kSearchSource); }
Status FromJson(const Json& in, SearchSource& v) { return ReadFields(in, v, kSearchSource); }

void WriteJson(JsonWriter& w, const SearchResult& v) { WriteFields(w, v, kSearchResult); }
Status FromJson(const Json& in, SearchResult& v) { return ReadFields(in, v, kSearchResult); }

void WriteJson(JsonWriter& w, const InstalledPackage& v) { WriteFields(w, v, kInstalledPackage); }
// Reading goes through the same combined table, so package members and installed-package members
// come from one object.
Status FromJson(const Json& in, InstalledPackage& v) {
  return ReadFields(in, v, kInstalledPackage);
}

}  // namespace vendaro::api
