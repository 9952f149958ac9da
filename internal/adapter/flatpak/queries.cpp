// Search, details, installed packages, updates, repositories and categories.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string_view>

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/flatpak/command.hpp"
#include "internal/adapter/flatpak/parse.hpp"
#include "internal/core/service/search.hpp"
#include "internal/platform/pool.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::flatpak {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::TrimSpace;

namespace {

namespace process = platform::process;

// A failure of the tool itself (it ran and did not exit cleanly), not of starting it.
bool exitedUnclean(const platform::Error& err) {
  return platform::As<process::ExitStatus>(err) != nullptr;
}

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// Hands desktop entry file names to the applications they belong to: a name belongs to the
// first of the longest app ids that, followed by a dot, begin it. The ids sit in one flat
// table (open addressing, at most half full) that holds each id's hash and first row.
class desktopOwners {
 public:
  // The next application; its id must stay where it is while this object is used.
  void add(std::string_view app_id) {
    const auto row = static_cast<uint32_t>(ids_.size());
    ids_.push_back(app_id);
    if (2 * ids_.size() > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(app_id);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      slot& s = slots_[i];
      if (s.row == kEmpty) {
        s = {hash, row};
        return;
      }
      if (s.hash == hash && ids_[s.row] == app_id) return;  // a later row of the same id
    }
  }

  // The names of each application (in the order the names come), in the order added.
  std::vector<std::vector<std::string>> assign(std::vector<std::string> names) const {
    std::vector<std::vector<std::string>> owned(ids_.size());
    if (ids_.empty()) return owned;
    for (std::string& name : names) {
      const std::string_view id(name);
      // The prefixes at each dot from the right: the longest that is an app id wins.
      for (auto dot = id.rfind('.'); dot != std::string_view::npos;
           dot = dot == 0 ? std::string_view::npos : id.rfind('.', dot - 1)) {
        const uint32_t row = find(id.substr(0, dot));
        if (row == kEmpty) continue;
        owned[row].push_back(std::move(name));
        break;
      }
    }
    return owned;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct slot {
    std::size_t hash = 0;
    uint32_t row = kEmpty;
  };

  std::size_t mask() const { return slots_.size() - 1; }

  uint32_t find(std::string_view app_id) const {
    const std::size_t hash = std::hash<std::string_view>{}(app_id);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      const slot& s = slots_[i];
      if (s.row == kEmpty || (s.hash == hash && ids_[s.row] == app_id)) return s.row;
    }
  }

  void grow() {
    std::vector<slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    for (const slot& s : old) {
      if (s.row == kEmpty) continue;
      std::size_t i = s.hash & mask();
      while (slots_[i].row != kEmpty) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<std::string_view> ids_;  // by row
  std::vector<slot> slots_;            // a power of two in size
};

}  // namespace

void Adapter::enrich(api::Package& pkg) const {
  if (!index_) return;
  pkg.AddonCount = static_cast<int64_t>(index_->AddonCount(pkg.AppID));
  auto entry = index_->Lookup(pkg.AppID);
  if (!entry) return;
  // The entry is made fresh for this call: its parts are moved, not copied.
  auto fill = [](std::string& field, std::string& value) {
    if (field.empty()) field = std::move(value);
  };
  fill(pkg.Name, entry->Name);
  fill(pkg.Summary, entry->Summary);
  fill(pkg.Description, entry->Description);
  fill(pkg.IconURL, entry->IconURL);
  fill(pkg.Homepage, entry->Homepage);
  fill(pkg.License, entry->License);
  if (pkg.IconURLs.empty() && entry->IconURLs && !entry->IconURLs->empty()) {
    pkg.IconURLs = std::move(*entry->IconURLs);
  }
  if (!pkg.AppStream && entry->AppStream) pkg.AppStream = std::move(entry->AppStream);
}

api::Package Adapter::detailsFromIndex(const std::string& id) const {
  api::Package pkg;
  pkg.ID = pkg.AppID = id;
  pkg.Backend = kBackend;
  enrich(pkg);
  if (pkg.Name.empty()) pkg.Name = id;
  return pkg;
}

void Adapter::fillDownloads(const Context& ctx, api::Package& pkg) const {
  if (!stats_ || pkg.AppID.empty() || !pkg.AppStream) return;
  if (!platform::EqualFold(pkg.AppStream->OriginRemote, "flathub")) return;
  pkg.RecentDownloads = stats_->InstallsLastMonth(ctx, pkg.AppID);
}

Result<std::vector<api::SearchResult>> Adapter::Search(const Context& ctx,
                                                       const std::string& query) {
  std::vector<api::SearchResult> results;
  if (TrimSpace(query).empty()) return results;
  auto out =
      read(ctx, {"search", "--columns=application,name,version,description,remotes", "--", query});
  // A failing search is an error with the tool's text, never an empty answer: "No matches
  // found" is a clean exit.
  if (!out) return Fail(platform::Wrap("flatpak search", out.error()));
  return searchRows(*out, query);
}

std::vector<api::SearchResult> Adapter::searchRows(std::string_view output,
                                                   std::string_view query) const {
  std::vector<api::SearchResult> results;
  std::size_t skipped = 0;
  // The lines are taken one at a time from the output, as splitLines would give them.
  for (std::string_view rest = TrimSpace(output); !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    const auto row = splitColumns(line);
    if (row.size() < 2) continue;
    if (results.size() == kSearchRowLimit) {
      ++skipped;
      continue;
    }
    if (index_ && index_->Superseded(row[0])) continue;
    api::SearchResult& r = results.emplace_back();
    r.ID = r.AppID = row[0];
    r.Name = row[1];
    r.Version = trimmed(column(row, 2));
    r.Summary = trimmed(column(row, 3));
    r.Backend = kBackend;
    r.Source = trimmed(column(row, 4));
    // What the rank reads, as enrichment would set it: the catalogue's name and summary
    // where the tool gave none, and the keywords of its AppStream block.
    if (auto text = index_ ? index_->SearchTextOf(r.AppID) : std::nullopt) {
      if (r.Name.empty()) r.Name = std::move(text->Name);
      if (r.Summary.empty()) r.Summary = std::move(text->Summary);
      if (text->HasAppStream) r.AppStream.emplace().Keywords = std::move(text->Keywords);
    }
  }
  if (skipped > 0) {
    logWarn("flatpak search printed more rows than are ranked",
            {{"backend", kBackend}, {"ranked", results.size()}, {"skipped", skipped}});
  }
  results = service::rankSearch(std::move(results), query, service::kSearchHitsPerBackend);
  for (auto& r : results) {
    r.AppStream.reset();  // the whole block comes with the display data
    enrich(r);
  }
  return results;
}

Result<api::Package> Adapter::GetDetails(const Context& ctx, const std::string& package_id) {
  if (auto st = checkRef(package_id); !st) return Fail(st.error());
  auto out = read(ctx, {"info", "--", package_id});
  if (!out) {
    if (auto err = ambiguousOr(ctx, package_id, out.error()); !err.SameAs(out.error())) {
      return Fail(err);
    }
    api::Package pkg = detailsFromIndex(package_id);
    fillDownloads(ctx, pkg);
    return pkg;
  }
  api::Package pkg;
  pkg.ID = pkg.AppID = package_id;
  pkg.Backend = kBackend;
  for (const std::string& line : splitLines(*out)) {
    auto kv = splitKV(line);
    if (!kv) continue;
    const std::string key = platform::ToLower(kv->first);
    const std::string& value = kv->second;
    if (key == "id") {
      pkg.ID = pkg.AppID = value;
    } else if (key == "name") {
      pkg.Name = value;
    } else if (key == "summary") {
      pkg.Summary = value;
    } else if (key == "description") {
      pkg.Description = value;
    } else if (key == "version") {
      pkg.Version = value;
    } else if (key == "license") {
      pkg.License = value;
    } else if (key == "installed") {
      if (auto size = parseSize(value)) pkg.InstalledSize = *size;
    }
  }
  enrich(pkg);
  if (pkg.Name.empty()) pkg.Name = package_id;
  fillDiskIcons(pkg);
  if (pkg.AddonCount > 0) pkg.CompatibleAddonCount = compatibleAddonCount(pkg.AppID);
  fillDownloads(ctx, pkg);
  return pkg;
}

namespace {

constexpr char kUpdateColumns[] = "--columns=application,version,origin";

void appendUpdates(std::string_view output, const api::Scope& scope,
                   std::vector<api::UpdateInfo>& updates) {
  for (const std::string& line : splitLines(output)) {
    const auto row = splitColumns(line);
    api::UpdateInfo u;
    u.PackageID = u.Name = column(row, 0);
    u.NewVersion = trimmed(column(row, 1));
    u.Backend = kBackend;
    u.Scope = scope;
    updates.push_back(std::move(u));
  }
}

}  // namespace

Result<std::vector<api::UpdateInfo>> Adapter::CheckUpdates(const Context& ctx) {
  std::vector<api::UpdateInfo> updates;
  auto out = read(ctx, {"remote-ls", "--updates", kUpdateColumns});
  if (!out) {
    // One broken remote fails the whole listing; the others are asked one by one.
    if (exitedUnclean(out.error())) return updatesByRemote(ctx, out.error());
    return Fail(platform::Wrap("flatpak remote-ls --updates", out.error()));
  }
  appendUpdates(*out, scope_, updates);
  return updates;
}

Result<std::vector<api::UpdateInfo>> Adapter::updatesByRemote(const Context& ctx,
                                                              platform::Error all) const {
  // Without the list of remotes the first failure stands.
  auto remotes = read(ctx, {"remotes", "--columns=name"});
  if (!remotes) return Fail(platform::Wrap("flatpak remote-ls --updates", all));
  std::vector<api::UpdateInfo> updates;
  bool answered = false;
  for (const std::string& name : splitLines(*remotes)) {
    if (!checkRemote(name)) continue;
    auto out = read(ctx, {"remote-ls", "--updates", kUpdateColumns, "--", name});
    if (!out) {
      logWarn("flatpak update check of a remote failed",
              {{"backend", kBackend}, {"remote", name}, {"error", out.error()}});
      continue;
    }
    answered = true;
    appendUpdates(*out, scope_, updates);
  }
  // No remote answered: the first failure stands.
  if (!answered) return Fail(platform::Wrap("flatpak remote-ls --updates", all));
  return updates;
}

Result<std::vector<api::InstalledPackage>> Adapter::ListInstalled(const Context& ctx) {
  // What the installation exports is read while the tool runs, and the rows while it prints.
  std::optional<installedExports> exports;
  platform::Beside read_exports([&] {
    if (auto base = appstream::FlatpakBaseDir(scope_)) exports.emplace(*base);
  });
  // Packages are large: the rows are kept small until their number is known, and in a deque,
  // where they stay put for the owners of the desktop entries.
  struct listed {
    std::string id, name, version;
    int64_t size;
  };
  std::deque<listed> rows;
  desktopOwners owners;
  auto status = eachInstalledRow(ctx, [&](std::span<const std::string_view> row) {
    owners.add(rows.emplace_back(std::string(row[0]), std::string(row[1]),
                                 std::string(TrimSpace(row[2])),
                                 parseSize(TrimSpace(row[5])).value_or(0))
                   .id);
  });
  read_exports.Wait();
  if (!status) return Fail(status.error());
  std::vector<std::vector<std::string>> desktop_ids;
  if (exports) desktop_ids = owners.assign(std::move(exports->desktop_ids));
  std::vector<api::InstalledPackage> pkgs(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    api::InstalledPackage& p = pkgs[i];
    p.AppID = rows[i].id;
    p.ID = std::move(rows[i].id);
    p.Name = std::move(rows[i].name);
    p.Version = std::move(rows[i].version);
    p.Backend = kBackend;
    p.Size = p.InstalledSize = rows[i].size;
    p.Scope = scope_;
    if (exports) p.DesktopIDs = std::move(desktop_ids[i]);
    enrich(p);
    fillDiskIcons(p, exports ? &exports->icons : nullptr);
    if (p.AddonCount > 0) p.CompatibleAddonCount = compatibleAddonCount(p.AppID);
  }
  return pkgs;
}

Result<std::vector<api::Repository>> Adapter::ListRepositories(const Context& ctx) {
  auto out = read(ctx, {"remotes", "--columns=name,title,url"});
  if (!out) return Fail(platform::Wrap("flatpak remotes", out.error()));
  std::vector<api::Repository> repos;
  for (const std::string& line : splitLines(*out)) {
    const auto row = splitColumns(line);
    api::Repository r;
    r.ID = column(row, 0);
    r.Name = trimmed(column(row, 1));
    if (r.Name == "-") r.Name.clear();  // the tool's mark of a remote without a title
    r.URL = trimmed(column(row, 2));
    r.Backend = kBackend;
    r.Scope = scope_;
    r.Enabled = true;
    repos.push_back(std::move(r));
  }
  return repos;
}

Result<std::vector<api::CategoryCount>> Adapter::ListCategories(const Context&) {
  std::vector<api::CategoryCount> out;
  if (!index_) return out;
  for (auto& [category, ids] : index_->CategoryApps()) {
    api::CategoryCount c;
    c.Name = category;
    c.Count = static_cast<int64_t>(ids.size());
    for (const auto& id : ids) c.Apps.push_back("flatpak|" + id);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<api::SearchResult>> Adapter::SearchByCategory(const Context&,
                                                                 const std::string& category) {
  std::vector<api::SearchResult> out;
  if (!index_ || TrimSpace(category).empty()) return out;
  // Each hit is made as its entry is decoded; a hit carries no description.
  index_->EachInCategory(
      category, [&](size_t n) { out.reserve(n); },
      [&](std::string_view id, appstream::Enriched&& entry) {
        api::SearchResult r;
        r.ID = r.AppID = id;
        r.Name = entry.Name.empty() ? std::string(id) : std::move(entry.Name);
        r.Summary = std::move(entry.Summary);
        r.IconURL = std::move(entry.IconURL);
        if (entry.IconURLs) r.IconURLs = std::move(*entry.IconURLs);
        r.Homepage = std::move(entry.Homepage);
        r.License = std::move(entry.License);
        r.AppStream = std::move(entry.AppStream);
        r.Backend = kBackend;
        r.AddonCount = static_cast<int64_t>(index_->AddonCount(id));
        r.Source = std::move(entry.Remote);
        out.push_back(std::move(r));
      });
  return out;
}

}  // namespace vendaro::flatpak
