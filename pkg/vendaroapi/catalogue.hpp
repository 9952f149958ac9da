// What backends report about add-ons, updates, repositories, themselves, categories,
// archived AppImage versions and contested desktop-entry ids.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/json.hpp"
#include "internal/platform/json_writer.hpp"
#include "internal/platform/time.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::api {

// One add-on (extension) of an application.
struct AddonSummary {
  std::string ID;                           // "id", always written
  std::string Name;                         // "name", always written
  std::string Summary;                      // "summary"
  std::string Description;                  // "description"
  std::string Version;                      // "version"
  bool Installed = false;                   // "installed", always written
  std::string IconURL;                      // "icon_url"
  std::map<int64_t, std::string> IconURLs;  // "icon_urls"
  int64_t Size = 0;                         // "size"
  std::string Homepage;                     // "homepage"
  std::string License;                      // "license"

  bool operator==(const AddonSummary&) const = default;
};

// One available update.
struct UpdateInfo {
  std::string PackageID;       // "package_id"
  std::string Name;            // "name"
  api::Backend Backend;        // "backend"
  api::Scope Scope;            // "scope"
  std::string CurrentVersion;  // "current_version"
  std::string NewVersion;      // "new_version": empty when the backend cannot tell
  int64_t DownloadSize = 0;    // "download_size", left out when 0

  bool operator==(const UpdateInfo&) const = default;
};

// One repository (remote, registry entry, tap) of a backend. All members always written.
struct Repository {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string URL;       // "url"
  api::Backend Backend;  // "backend"
  api::Scope Scope;      // "scope"
  bool Enabled = false;  // "enabled"

  bool operator==(const Repository&) const = default;
};

// What a backend reports about itself.
struct BackendInfo {
  api::Backend Backend;    // "backend"
  bool Available = false;  // "available"
  std::string Version;     // "version", left out when empty
  api::Scope Scope;        // "scope"
  bool Disabled = false;   // "disabled", left out when false; set by the facade

  bool operator==(const BackendInfo&) const = default;
};

// One category with its applications.
struct CategoryCount {
  std::string Name;               // "name"
  int64_t Count = 0;              // "count": distinct applications
  std::vector<std::string> Apps;  // "apps", left out when empty

  bool operator==(const CategoryCount&) const = default;
};

// One archived AppImage version. All members always written.
struct AppImageVersion {
  std::string Name;           // "name"
  std::string Version;        // "version"
  std::string Path;           // "path"
  int64_t Size = 0;           // "size"
  platform::Time ArchivedAt;  // "archived_at"

  bool operator==(const AppImageVersion&) const = default;
};

// A desktop-entry id that two backends publish. All members always written.
struct EntryDuplicate {
  std::string ID;       // "id"
  api::Backend Winner;  // "winner"
  api::Backend Loser;   // "loser"
  std::string LoserID;  // "loser_id"

  bool operator==(const EntryDuplicate&) const = default;
};

void WriteJson(platform::JsonWriter& w, const AddonSummary& v);
platform::Status FromJson(const platform::Json& in, AddonSummary& v);
void WriteJson(platform::JsonWriter& w, const UpdateInfo& v);
platform::Status FromJson(const platform::Json& in, UpdateInfo& v);
void WriteJson(platform::JsonWriter& w, const Repository& v);
platform::Status FromJson(const platform::Json& in, Repository& v);
void WriteJson(platform::JsonWriter& w, const BackendInfo& v);
platform::Status FromJson(const platform::Json& in, BackendInfo& v);
void WriteJson(platform::JsonWriter& w, const CategoryCount& v);
platform::Status FromJson(const platform::Json& in, CategoryCount& v);
void WriteJson(platform::JsonWriter& w, const AppImageVersion& v);
platform::Status FromJson(const platform::Json& in, AppImageVersion& v);
void WriteJson(platform::JsonWriter& w, const EntryDuplicate& v);
platform::Status FromJson(const platform::Json& in, EntryDuplicate& v);

}  // namespace vendaro::api
