// Packages as backends describe them, search hits and installed packages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/boxed.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/json_writer.hpp"
#include "internal/platform/time.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::api {

struct Screenshot {
  std::string URL;        // "url", always written: the full-size image
  std::string Thumbnail;  // "thumbnail"
  std::string Caption;    // "caption"

  bool operator==(const Screenshot&) const = default;
};

struct Release {
  std::string Version;  // "version", always written
  std::string Date;     // "date": as the catalogue gives it
  std::string Notes;    // "notes": plain text

  bool operator==(const Release&) const = default;
};

// Catalogue metadata of one application. Every member is left out of JSON when empty.
struct AppStream {
  std::string Developer;                  // "developer"
  std::string ProjectGroup;               // "project_group"
  std::vector<std::string> Categories;    // "categories"
  std::vector<std::string> Keywords;      // "keywords"
  std::vector<Screenshot> Screenshots;    // "screenshots"
  std::vector<Release> Releases;          // "releases"
  std::string ContentRating;              // "content_rating"
  int64_t ContentRatingAge = 0;           // "content_rating_age"
  std::vector<std::string> Translations;  // "translations"
  std::string OriginRemote;               // "origin_remote"
  std::vector<std::string> Paragraphs;    // "paragraphs"
  std::string DonationURL;                // "donation_url"
  std::string HelpURL;                    // "help_url"
  std::string BugtrackerURL;              // "bugtracker_url"
  std::string VCSBrowserURL;              // "vcs_browser_url"
  std::string ContributeURL;              // "contribute_url"
  std::string TranslateURL;               // "translate_url"
  bool Verified = false;                  // "verified"
  std::string VerifiedBy;                 // "verified_by"

  bool operator==(const AppStream&) const = default;
};

// One package as any backend describes it. ID, Name and Backend are always written; every
// other member is left out of JSON when empty.
struct Package {
  std::string ID;                           // "id"
  std::string Name;                         // "name"
  std::string Summary;                      // "summary"
  std::string Description;                  // "description"
  std::string Version;                      // "version"
  api::Backend Backend;                     // "backend"
  std::string AppID;                        // "app_id"
  std::string IconURL;                      // "icon_url"
  std::map<int64_t, std::string> IconURLs;  // "icon_urls": by icon size in pixels
  std::string Homepage;                     // "homepage"
  std::string License;                      // "license"
  int64_t Size = 0;                         // "size"
  int64_t InstalledSize = 0;                // "installed_size"
  int64_t AddonCount = 0;                   // "addon_count"
  int64_t CompatibleAddonCount = 0;         // "compatible_addon_count"
  int64_t RecentDownloads = 0;              // "recent_downloads"
  // Out of line: it would be half of every package, and many packages carry none.
  platform::Boxed<api::AppStream> AppStream;  // "appstream"
  std::vector<std::string> DesktopIDs;        // "desktop_ids"

  bool operator==(const Package&) const = default;
};

// One backend's offer inside a grouped search result.
struct SearchSource {
  api::Backend Backend;    // "backend", always written
  std::string Ref;         // "ref", always written: the package id to pass to that backend
  std::string Version;     // "version"
  std::string Source;      // "source"
  bool Installed = false;  // "installed"
  api::Scope Scope;        // "scope"

  bool operator==(const SearchSource&) const = default;
};

// One search hit, or after grouping one application with all its offers. The package's
// members are written at the top level, ahead of the result's own.
struct SearchResult : Package {
  std::vector<SearchSource> Sources;  // "sources", best first
  std::string Source;                 // "source"
  bool Installed = false;             // "installed", always written

  bool operator==(const SearchResult&) const = default;
};

// One installed package; the package's members are written at the top level.
struct InstalledPackage : Package {
  platform::Time InstalledAt;  // "installed_at", always written (zero time when unknown)
  bool AutoUpdates = false;    // "auto_updates", always written
  api::Scope Scope;            // "scope", always written
  std::string ContainerID;     // "container_id"

  bool operator==(const InstalledPackage&) const = default;
};

void WriteJson(platform::JsonWriter& w, const Screenshot& v);
platform::Status FromJson(const platform::Json& in, Screenshot& v);
void WriteJson(platform::JsonWriter& w, const Release& v);
platform::Status FromJson(const platform::Json& in, Release& v);
void WriteJson(platform::JsonWriter& w, const AppStream& v);
platform::Status FromJson(const platform::Json& in, AppStream& v);
void WriteJson(platform::JsonWriter& w, const Package& v);
platform::Status FromJson(const platform::Json& in, Package& v);
void WriteJson(platform::JsonWriter& w, const SearchSource& v);
platform::Status FromJson(const platform::Json& in, SearchSource& v);
void WriteJson(platform::JsonWriter& w, const SearchResult& v);
platform::Status FromJson(const platform::Json& in, SearchResult& v);
void WriteJson(platform::JsonWriter& w, const InstalledPackage& v);
platform::Status FromJson(const platform::Json& in, InstalledPackage& v);

}  // namespace vendaro::api
