/*
 * Converts the catalogue structs to and from JSON with one constexpr field table per struct. Each
 * table is shared by that struct's WriteJson and FromJson, so both directions use the same keys in
 * the same order. Always fields are written whatever their value. OmitEmpty fields are left out
 * when empty, as with a zero size or a false flag.
 */
#include "pkg/vendaroapi/catalogue.hpp"

#include "internal/platform/json_fields.hpp"

namespace vendaro::api {

using platform::Always;
using platform::Fields;
using platform::Json;
using platform::JsonWriter;
using platform::OmitEmpty;
using platform::ReadFields;
using platform::Status;
using platform::WriteFields;

namespace {

// id, name and installed always appear, so a reader can rely on them. icon_urls maps an integer
// key to a URL and is dropped when the map is empty.
constexpr auto kAddonSummary = Fields(
    Always("id", &AddonSummary::ID), Always("name", &AddonSummary::Name),
    OmitEmpty("summary", &AddonSummary::Summary),
    OmitEmpty("description", &AddonSummary::Description),
    OmitEmpty("version", &AddonSummary::Version), Always("installed", &AddonSummary::Installed),
    OmitEmpty("icon_url", &AddonSummary::IconURL), OmitEmpty("icon_urls", &AddonSummary::IconURLs),
    OmitEmpty("size", &AddonSummary::Size), OmitEmpty("homepage", &AddonSummary::Homepage),
    OmitEmpty("license", &AddonSummary::License));

// Only download_size may be left out. A new_version the backend cannot tell is still written,
// holding its empty value.
constexpr auto kUpdateInfo =
    Fields(Always("package_id", &UpdateInfo::PackageID), Always("name", &UpdateInfo::Name),
           Always("backend", &UpdateInfo::Backend), Always("scope", &UpdateInfo::Scope),
           Always("current_version", &UpdateInfo::CurrentVersion),
           Always("new_version", &UpdateInfo::NewVersion),
           OmitEmpty("download_size", &UpdateInfo::DownloadSize));

constexpr auto kRepository =
    Fields(Always("id", &Repository::ID), Always("name", &Repository::Name),
           Always("url", &Repository::URL), Always("backend", &Repository::Backend),
           Always("scope", &Repository::Scope), Always("enabled", &Repository::Enabled));

// disabled is OmitEmpty, so only a backend marked disabled carries the key; version is dropped
// when empty.
constexpr auto kBackendInfo =
    Fields(Always("backend", &BackendInfo::Backend), Always("available", &BackendInfo::Available),
           OmitEmpty("version", &BackendInfo::Version), Always("scope", &BackendInfo::Scope),
           OmitEmpty("disabled", &BackendInfo::Disabled));

// count is written even when it is 0, while apps is dropped when the list is empty.
constexpr auto kCategoryCount =
    Fields(Always("name", &CategoryCount::Name), Always("count", &CategoryCount::Count),
           OmitEmpty("apps", &CategoryCount::Apps));

// Every key is Always, so archived_at is written even for a default Time.
constexpr auto kAppImageVersion =
    Fields(Always("name", &AppImageVersion::Name), Always("version", &AppImageVersion::Version),
           Always("path", &AppImageVersion::Path), Always("size", &AppImageVersion::Size),
           Always("archived_at", &AppImageVersion::ArchivedAt));

constexpr auto kEntryDuplicate =
    Fields(Always("id", &EntryDuplicate::ID), Always("winner", &EntryDuplicate::Winner),
           Always("loser", &EntryDuplicate::Loser), Always("loser_id", &EntryDuplicate::LoserID));

}  // namespace

// Each function only applies its struct's table, so a new member reaches JSON only once it has an
// entry in that table.
void WriteJson(JsonWriter& w, const AddonSummary& v) { WriteFields(w, v, kAddonSummary); }
Status FromJson(const Json& in, AddonSummary& v) { return ReadFields(in, v, kAddonSummary); }

void WriteJson(JsonWriter& w, const UpdateInfo& v) { WriteFields(w, v, kUpdateInfo); }
Status FromJson(const Json& in, UpdateInfo& v) { return ReadFields(in, v, kUpdateInfo); }

void WriteJson(JsonWriter& w, const Repository& v) { WriteFields(w, v, kRepository); }
Status FromJson(const Json& in, Repository& v) { return ReadFields(in, v, kRepository); }

void WriteJson(JsonWriter& w, const BackendInfo& v) { WriteFields(w, v, kBackendInfo); }
Status FromJson(const Json& in, BackendInfo& v) { return ReadFields(in, v, kBackendInfo); }

void WriteJson(JsonWriter& w, const CategoryCount& v) { WriteFields(w, v, kCategoryCount); }
Status FromJson(const Json& in, CategoryCount& v) { return ReadFields(in, v, kCategoryCount); }

void WriteJson(JsonWriter& w, const AppImageVersion& v) { WriteFields(w, v, kAppImageVersion); }
Status FromJson(const Json& in, AppImageVersion& v) { return ReadFields(in, v, kAppImageVersion); }

void WriteJson(JsonWriter& w, const EntryDuplicate& v) { WriteFields(w, v, kEntryDuplicate); }
Status FromJson(const Json& in, EntryDuplicate& v) { return ReadFields(in, v, kEntryDuplicate); }

}  // namespace vendaro::api
