#include "pkg/vendaroapi/package.hpp"

#include "pkg/vendaroapi/json_members.hpp"

namespace vendaro::api {

using platform::Json;
using platform::Put;
using platform::PutOmitEmpty;
using platform::Status;

void ToJson(Json& out, const Screenshot& v) {
  Put(out, "url", v.URL);
  PutOmitEmpty(out, "thumbnail", v.Thumbnail);
  PutOmitEmpty(out, "caption", v.Caption);
}

Status FromJson(const Json& in, Screenshot& v) {
  return MemberReader(in)("url", v.URL)("thumbnail", v.Thumbnail)("caption", v.Caption).Done();
}

void ToJson(Json& out, const Release& v) {
  Put(out, "version", v.Version);
  PutOmitEmpty(out, "date", v.Date);
  PutOmitEmpty(out, "notes", v.Notes);
}

Status FromJson(const Json& in, Release& v) {
  return MemberReader(in)("version", v.Version)("date", v.Date)("notes", v.Notes).Done();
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

Status FromJson(const Json& in, AppStream& v) {
  return MemberReader(in)("developer", v.Developer)("project_group", v.ProjectGroup)(
             "categories", v.Categories)("keywords", v.Keywords)("screenshots", v.Screenshots)(
             "releases", v.Releases)("content_rating", v.ContentRating)(
             "content_rating_age", v.ContentRatingAge)("translations", v.Translations)(
             "origin_remote", v.OriginRemote)("paragraphs", v.Paragraphs)(
             "donation_url", v.DonationURL)("help_url", v.HelpURL)(
             "bugtracker_url", v.BugtrackerURL)("vcs_browser_url", v.VCSBrowserURL)(
             "contribute_url", v.ContributeURL)("translate_url", v.TranslateURL)(
             "verified", v.Verified)("verified_by", v.VerifiedBy)
      .Done();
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

Status FromJson(const Json& in, Package& v) {
  return MemberReader(in)("id", v.ID)("name", v.Name)("summary", v.Summary)(
             "description", v.Description)("version", v.Version)("backend", v.Backend)(
             "app_id", v.AppID)("icon_url", v.IconURL)("icon_urls", v.IconURLs)(
             "homepage", v.Homepage)("license", v.License)("size", v.Size)(
             "installed_size", v.InstalledSize)("addon_count", v.AddonCount)(
             "compatible_addon_count", v.CompatibleAddonCount)(
             "recent_downloads", v.RecentDownloads)("appstream", v.AppStream)("desktop_ids",
                                                                              v.DesktopIDs)
      .Done();
}

void ToJson(Json& out, const SearchSource& v) {
  Put(out, "backend", v.Backend);
  Put(out, "ref", v.Ref);
  PutOmitEmpty(out, "version", v.Version);
  PutOmitEmpty(out, "source", v.Source);
  PutOmitEmpty(out, "installed", v.Installed);
  PutOmitEmpty(out, "scope", v.Scope);
}

Status FromJson(const Json& in, SearchSource& v) {
  return MemberReader(in)("backend", v.Backend)("ref", v.Ref)("version", v.Version)(
             "source", v.Source)("installed", v.Installed)("scope", v.Scope)
      .Done();
}

void ToJson(Json& out, const SearchResult& v) {
  ToJson(out, static_cast<const Package&>(v));
  PutOmitEmpty(out, "sources", v.Sources);
  PutOmitEmpty(out, "source", v.Source);
  Put(out, "installed", v.Installed);
}

Status FromJson(const Json& in, SearchResult& v) {
  return MemberReader(in)
      .Embedded(static_cast<Package&>(v))("sources", v.Sources)("source", v.Source)("installed",
                                                                                    v.Installed)
      .Done();
}

void ToJson(Json& out, const InstalledPackage& v) {
  ToJson(out, static_cast<const Package&>(v));
  Put(out, "installed_at", v.InstalledAt);
  Put(out, "auto_updates", v.AutoUpdates);
  Put(out, "scope", v.Scope);
  PutOmitEmpty(out, "container_id", v.ContainerID);
}

Status FromJson(const Json& in, InstalledPackage& v) {
  return MemberReader(in)
      .Embedded(static_cast<Package&>(v))("installed_at", v.InstalledAt)(
          "auto_updates", v.AutoUpdates)("scope", v.Scope)("container_id", v.ContainerID)
      .Done();
}

}  // namespace vendaro::api
