// The read side: catalogue search, categories, details and installed AppImages.
#include <map>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/rows.hpp"
#include "internal/adapter/appstream/markup.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::appimage {

using platform::Context;
using platform::Fail;
using platform::Result;

namespace {

// catalogPackage reads these columns by index: 0 id, 1 name, 2 description, 3 homepage, 4
// icon_url.
constexpr char kCatalogColumns[] =
    "SELECT id, name, description, homepage, icon_url FROM appimage_catalog";

api::Package catalogPackage(const storage::Row& row) {
  api::Package pkg;
  pkg.Backend = kBackend;
  pkg.ID = pkg.AppID = row[0].Text();
  pkg.Name = row[1].Text();
  pkg.Homepage = row[3].Text();
  // SplitSummary, given 200, yields a summary and a description. When the two come out equal, only
  // Summary is set, so the text is not repeated.
  auto [summary, description] = appstream::SplitSummary(row[2].Text(), 200);
  pkg.Summary = std::move(summary);
  if (description != pkg.Summary) pkg.Description = std::move(description);
  if (const std::string icon = row[4].Text(); !icon.empty()) {
    // The stored icon value is appended to kHubRoot and "/database/". An empty value leaves
    // IconURL empty.
    pkg.IconURL = std::string(kHubRoot) + "/database/" + icon;
  }
  return pkg;
}

std::vector<api::SearchResult> searchResults(const storage::Rows& rows) {
  std::vector<api::SearchResult> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // Rows shorter than the five selected columns are skipped rather than indexed out of range.
    if (row.size() < 5) continue;
    api::SearchResult r;
    // Assigning through the Package base fills the shared fields and leaves the SearchResult
    // fields for the next line.
    static_cast<api::Package&>(r) = catalogPackage(row);
    r.Source = "appimagehub";
    out.push_back(std::move(r));
  }
  return out;
}

// COALESCE turns NULL in the nullable columns into "", so readInstalled can read each column as
// text. readInstalled depends on this order of 18 columns.
constexpr char kInstalledColumns[] =
    "SELECT name, display_name, appimage_path, desktop_file, icon_paths, source_url, zsync_url, "
    "version, installed_at, COALESCE(update_provider, ''), COALESCE(update_config, ''), "
    "COALESCE(available_version, ''), COALESCE(bin_symlink, ''), COALESCE(appstream_json, ''), "
    "COALESCE(appstream_summary, ''), COALESCE(appstream_description, ''), "
    "COALESCE(appstream_icon, ''), COALESCE(file_identity, '') FROM appimages";

installedRow readInstalled(const storage::Row& r) {
  installedRow row;
  row.name = r[0].Text();
  row.displayName = r[1].Text();
  row.appimagePath = r[2].Text();
  row.desktopFile = r[3].Text();
  // icon_paths is stored as one encoded text, which decodePathList turns back into a list.
  row.iconPaths = decodePathList(r[4].Text());
  row.sourceURL = r[5].Text();
  row.zsyncURL = r[6].Text();
  row.version = r[7].Text();
  row.installedAt = parseStamp(r[8].Text());
  row.updateProvider = r[9].Text();
  row.updateConfig = r[10].Text();
  row.availableVersion = r[11].Text();
  row.binSymlink = r[12].Text();
  row.asJSON = r[13].Text();
  row.asSummary = r[14].Text();
  row.asDescription = r[15].Text();
  row.asIcon = r[16].Text();
  row.fileIdentity = r[17].Text();
  return row;
}

void applyEmbeddedAppStream(api::Package& pkg, const installedRow& row) {
  // Values already on the package win, and the embedded AppStream fields only fill the gaps.
  if (pkg.Summary.empty()) pkg.Summary = row.asSummary;
  if (pkg.Description.empty()) pkg.Description = row.asDescription;
  if (pkg.IconURL.empty() && !row.asIcon.empty()) pkg.IconURL = row.asIcon;
  if (!pkg.AppStream && !row.asJSON.empty()) {
    api::AppStream as;
    // JSON that fails to decode leaves AppStream unset instead of failing the lookup.
    if (platform::DecodeJson(row.asJSON, as)) pkg.AppStream = std::move(as);
  }
}

api::Package installedPackage(const installedRow& row) {
  api::Package pkg;
  pkg.ID = pkg.AppID = row.name;
  pkg.Name = row.displayName;
  pkg.Version = row.version;
  pkg.Backend = kBackend;
  applyEmbeddedAppStream(pkg, row);
  return pkg;
}

}  // namespace

Result<std::vector<api::SearchResult>> Adapter::Search(const Context&, const std::string& query) {
  const std::string q(platform::TrimSpace(query));
  if (q.empty()) return std::vector<api::SearchResult>{};
  // Example: " Foo " becomes "%foo%" and is compared against the lower-cased name or description.
  const std::string pattern = "%" + platform::ToLower(q) + "%";
  // Rows marked unresolvable are left out, and at most 200 rows come back in name order.
  auto rows = db_->Query(std::string(kCatalogColumns) +
                             " WHERE unresolvable_at IS NULL AND (lower(name) LIKE ? OR "
                             "lower(description) LIKE ?) ORDER BY name LIMIT 200",
                         {pattern, pattern});
  if (!rows) return Fail(platform::Wrap("catalog search", rows.error()));
  return searchResults(*rows);
}

Result<std::vector<api::SearchResult>> Adapter::SearchByCategory(const Context&,
                                                                 const std::string& category) {
  const std::string c(platform::TrimSpace(category));
  if (c.empty()) return std::vector<api::SearchResult>{};
  // The category is lower-cased and quoted by GoQuote before the wildcards go around it, so it
  // matches a whole quoted element of the categories text. "Audio" looks for "audio" in quotes and
  // so does not match "AudioVideo". This query has no row limit.
  const std::string pattern = "%" + platform::GoQuote(platform::ToLower(c)) + "%";
  auto rows = db_->Query(std::string(kCatalogColumns) +
                             " WHERE unresolvable_at IS NULL AND lower(categories) LIKE ? "
                             "ORDER BY name",
                         {pattern});
  if (!rows) return Fail(platform::Wrap("catalog search", rows.error()));
  return searchResults(*rows);
}

Result<std::vector<api::CategoryCount>> Adapter::ListCategories(const Context&) {
  auto rows =
      db_->Query("SELECT id, categories FROM appimage_catalog WHERE unresolvable_at IS NULL");
  if (!rows) return Fail(platform::Wrap("catalog categories", rows.error()));
  // std::map keeps the categories sorted, so the output comes out in name order.
  std::map<std::string, std::vector<std::string>> members;
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    auto cats = platform::ParseJson(row[1].Text());
    // Rows whose categories text is not a JSON array are skipped.
    if (!cats || !cats->is_array()) continue;
    bool all_text = true;
    for (const auto& c : *cats) all_text = all_text && c.is_string();
    // One non-string element drops the whole row. This is checked before any name is added, so a
    // row counts fully or not at all.
    if (!all_text) continue;
    for (const auto& c : *cats) {
      const std::string name(platform::TrimSpace(c.get<std::string>()));
      // Each member is written as "appimage|<id>". A category repeated within one row adds that id
      // twice.
      if (!name.empty()) members[name].push_back("appimage|" + row[0].Text());
    }
  }
  std::vector<api::CategoryCount> out;
  out.reserve(members.size());
  for (auto& [name, apps] : members) {
    api::CategoryCount cc;
    cc.Name = name;
    // Count is the number of members, taken before Apps is moved.
    cc.Count = static_cast<int64_t>(apps.size());
    cc.Apps = std::move(apps);
    out.push_back(std::move(cc));
  }
  return out;
}

Result<api::Package> Adapter::GetDetails(const Context&, const std::string& id) {
  auto rows = db_->Query(std::string(kCatalogColumns) + " WHERE id = ?", {id});
  if (!rows) return Fail(platform::Wrap("get catalog", rows.error()));
  // A catalogue entry wins over an installed one with the same id.
  if (!rows->empty()) return catalogPackage(rows->front());
  auto pkg = lookupInstalled(id);
  // When neither place has the id, the not-found error is returned unchanged. Any other failure is
  // wrapped.
  if (!pkg && !platform::Is(pkg.error(), api::ErrPackageNotFound())) {
    return Fail(platform::Wrap("get catalog", pkg.error()));
  }
  return pkg;
}

Result<installedRow> Adapter::lookupInstalledFull(const std::string& name) const {
  auto rows = db_->Query(std::string(kInstalledColumns) + " WHERE name = ?", {name});
  if (!rows) return Fail(platform::Wrap("query installed", rows.error()));
  if (rows->empty()) {
    return Fail(api::PackageNotFound(name));
  }
  return readInstalled(rows->front());
}

Result<std::vector<installedRow>> Adapter::listInstalledFull() const {
  auto rows = db_->Query(std::string(kInstalledColumns) + " ORDER BY name");
  if (!rows) return Fail(platform::Wrap("list installed", rows.error()));
  std::vector<installedRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    if (r.size() < 17) continue;
    out.push_back(readInstalled(r));
  }
  return out;
}

Result<api::Package> Adapter::lookupInstalled(const std::string& name) const {
  auto row = lookupInstalledFull(name);
  if (!row) return Fail(row.error());
  return installedPackage(*row);
}

// The stamp is tableChanges_, read atomically and written as decimal text.
Result<std::string> Adapter::InstallationStamp() { return std::to_string(tableChanges_.load()); }

Result<std::vector<api::InstalledPackage>> Adapter::ListInstalled(const Context&) {
  auto rows = listInstalledFull();
  if (!rows) return Fail(rows.error());
  std::vector<api::InstalledPackage> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    api::InstalledPackage ip;
    static_cast<api::Package&>(ip) = installedPackage(row);
    // The desktop id is the file's base name: "/x/y/org.App.desktop" gives "org.App.desktop". With
    // no desktop file, DesktopIDs stays empty.
    if (!row.desktopFile.empty()) ip.DesktopIDs = {platform::fs::Base(row.desktopFile)};
    ip.InstalledAt = row.installedAt;
    ip.Scope = scope_;
    out.push_back(std::move(ip));
  }
  return out;
}

}  // namespace vendaro::appimage
