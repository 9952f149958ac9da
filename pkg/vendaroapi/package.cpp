#include "pkg/vendaroapi/package.hpp"

#include "internal/platform/json_fields.hpp"

namespace vendaro::api {

using platform::Json;
using platform::Put;
using platform::PutOmitEmpty;
using platform::Status;

using platform::Always;
using platform::Fields;
using platform::JsonWriter;
using platform::OmitEmpty;
using platform::ReadFields;
using platform::WriteFields;

namespace {

constexpr auto kScreenshot =
    Fields(Always("url", &Screenshot::URL), OmitEmpty("thumbnail", &Screenshot::Thumbnail),
           OmitEmpty("caption", &Screenshot::Caption));

constexpr auto kRelease =
    Fields(Always("version", &Release::Version), OmitEmpty("date", &Release::Date),
           OmitEmpty("notes", &Release::Notes));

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

constexpr auto kSearchSource = Fields(
    Always("backend", &SearchSource::Backend), Always("ref", &SearchSource::Ref),
    OmitEmpty("version", &SearchSource::Version), OmitEmpty("source", &SearchSource::Source),
    OmitEmpty("installed", &SearchSource::Installed), OmitEmpty("scope", &SearchSource::Scope));

constexpr auto kSearchResult = Fields(kPackage, OmitEmpty("sources", &SearchResult::Sources),
                                      OmitEmpty("source", &SearchResult::Source),
                                      Always("installed", &SearchResult::Installed));

constexpr auto kInstalledPackage =
    Fields(kPackage, Always("installed_at", &InstalledPackage::InstalledAt),
           Always("auto_updates", &InstalledPackage::AutoUpdates),
           Always("scope", &InstalledPackage::Scope),
           OmitEmpty("container_id", &InstalledPackage::ContainerID));

}  // namespace

void ToJson(Json& out, const Screenshot& v) {
  Put(out, "url", v.URL);
  PutOmitEmpty(out, "thumbnail", v.Thumbnail);
  PutOmitEmpty(out, "caption", v.Caption);
}

void ToJson(Json& out, const Release& v) {
  Put(out, "version", v.Version);
  PutOmitEmpty(out, "date", v.Date);
  PutOmitEmpty(out, "notes", v.Notes);
}

void ToJson(Json& out, const AppStream& v) {
  PutOmitEmpty(out, "developer", v.Developer);
  PutOmitEmpty(out, "project_group", v.ProjectGroup);
  PutOmitEmpty(out, "categories", v.Categories);
  PutOmitEmpty(out, "keywords", v.Keywords);
  PutOmitEmpty(out, "screenshots", v.Screenshots);
  PutOmitEmpty(out, "releases", v.Releases);
  PutOmitEmpty(out, "content_rating", v.ContentRating);
  PutOmitEmpty(out, "content_rating_age", v.ContentRatingAge);
  PutOmitEmpty(out, "translations", v.Translations);
  PutOmitEmpty(out, "origin_remote", v.OriginRemote);
  PutOmitEmpty(out, "paragraphs", v.Paragraphs);
  PutOmitEmpty(out, "donation_url", v.DonationURL);
  PutOmitEmpty(out, "help_url", v.HelpURL);
  PutOmitEmpty(out, "bugtracker_url", v.BugtrackerURL);
  PutOmitEmpty(out, "vcs_browser_url", v.VCSBrowserURL);
  PutOmitEmpty(out, "contribute_url", v.ContributeURL);
  PutOmitEmpty(out, "translate_url", v.TranslateURL);
  PutOmitEmpty(out, "verified", v.Verified);
  PutOmitEmpty(out, "verified_by", v.VerifiedBy);
}

void ToJson(Json& out, const Package& v) {
  Put(out, "id", v.ID);
  Put(out, "name", v.Name);
  PutOmitEmpty(out, "summary", v.Summary);
  PutOmitEmpty(out, "description", v.Description);
  PutOmitEmpty(out, "version", v.Version);
  Put(out, "backend", v.Backend);
  PutOmitEmpty(out, "app_id", v.AppID);
  PutOmitEmpty(out, "icon_url", v.IconURL);
  PutOmitEmpty(out, "icon_urls", v.IconURLs);
  PutOmitEmpty(out, "homepage", v.Homepage);
  PutOmitEmpty(out, "license", v.License);
  PutOmitEmpty(out, "size", v.Size);
  PutOmitEmpty(out, "installed_size", v.InstalledSize);
  PutOmitEmpty(out, "addon_count", v.AddonCount);
  PutOmitEmpty(out, "compatible_addon_count", v.CompatibleAddonCount);
  PutOmitEmpty(out, "recent_downloads", v.RecentDownloads);
  PutOmitEmpty(out, "appstream", v.AppStream);
  PutOmitEmpty(out, "desktop_ids", v.DesktopIDs);
}

void ToJson(Json& out, const SearchSource& v) {
  Put(out, "backend", v.Backend);
  Put(out, "ref", v.Ref);
  PutOmitEmpty(out, "version", v.Version);
  PutOmitEmpty(out, "source", v.Source);
  PutOmitEmpty(out, "installed", v.Installed);
  PutOmitEmpty(out, "scope", v.Scope);
}

void ToJson(Json& out, const SearchResult& v) {
  ToJson(out, static_cast<const Package&>(v));
  PutOmitEmpty(out, "sources", v.Sources);
  PutOmitEmpty(out, "source", v.Source);
  Put(out, "installed", v.Installed);
}

void ToJson(Json& out, const InstalledPackage& v) {
  ToJson(out, static_cast<const Package&>(v));
  Put(out, "installed_at", v.InstalledAt);
  Put(out, "auto_updates", v.AutoUpdates);
  Put(out, "scope", v.Scope);
  PutOmitEmpty(out, "container_id", v.ContainerID);
}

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
Status FromJson(const Json& in, InstalledPackage& v) {
  return ReadFields(in, v, kInstalledPackage);
}

}  // namespace vendaro::api
