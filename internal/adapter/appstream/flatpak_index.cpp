#include "internal/adapter/appstream/flatpak_index.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "internal/adapter/appstream/compiled_index.hpp"
#include "internal/adapter/appstream/icons.hpp"
#include "internal/adapter/appstream/parser.hpp"
#include "internal/adapter/appstream/sink_ahead.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/limits.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appstream {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::TrimSpace;

// What a load gathers besides the records: per application id the record that wins, and
// the replacement and add-on facts.
struct FlatpakIndex::Staged {
  struct Entry {
    const remoteIndex* remote = nullptr;
    std::string branch;  // of its bundle ref, or empty
    CompiledIndexBuilder::Record record;
    size_t listing = 0;  // what its category list costs the catalogue's listing
  };
  std::unordered_map<std::string, Entry> byAppID;
  std::unordered_map<std::string, std::set<std::string>> addonsByParent;
  std::unordered_map<std::string, std::set<std::string>> addonBranches;
  // Add-on id to branch to the release version of that branch's component.
  std::unordered_map<std::string, std::map<std::string, std::string>> addonVersions;
  std::unordered_set<std::string> superseded;
  // What the category lists of one catalogue's entries cost (kMaxCategoryListing; merged,
  // those of all catalogues so far, kMaxCategoryListingTotal), and whether some were cut to
  // stay within it.
  size_t listing = 0;
  bool listing_cut = false;
  // The same for the add-on links of one catalogue (kMaxAddonLinks).
  size_t links = 0;
  bool links_cut = false;

  // Adds what one whole catalogue gathered; entries already here came from earlier ones.
  void Merge(Staged&& later) {
    for (auto& [id, e] : later.byAppID) byAppID.insert_or_assign(id, std::move(e));
    for (auto& [id, set] : later.addonsByParent) addonsByParent[id].merge(set);
    for (auto& [id, set] : later.addonBranches) addonBranches[id].merge(set);
    for (auto& [id, by_branch] : later.addonVersions) addonVersions[id].merge(by_branch);
    superseded.merge(later.superseded);
    listing += later.listing;
  }
};

namespace {

// What the add-on links (parent, add-on) of one catalogue may cost, each its add-on's id and
// kAddonLinkCost: every link holds the id again, so long ids extending many parents would
// otherwise swell a load far past the catalogue. Real catalogues link each add-on to one or
// two parents.
constexpr size_t kMaxAddonLinks = size_t{16} << 20;
constexpr size_t kAddonLinkCost = 32;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The catalogue file of a remote's active directory, or empty.
std::string findPoolFile(const std::string& active) {
  for (const char* name : {"appstream.xml.gz", "appstream.xml"}) {
    std::string path = active + "/" + name;
    if (Exists(path)) return path;
  }
  return {};
}

std::string TrimmedID(std::string_view id) { return normalizeAppID(TrimSpace(id)); }

template <class Set>
std::vector<std::string> Members(const std::unordered_map<std::string, Set>& table,
                                 const std::string& key) {
  auto it = table.find(key);
  if (it == table.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace

std::string normalizeAppID(std::string_view id) {
  if (id.ends_with(".desktop")) id.remove_suffix(std::string_view(".desktop").size());
  return std::string(id);
}

bool branchLess(std::string_view a, std::string_view b) { return platform::DigitRunsLess(a, b); }

std::string branchFromBundle(std::string_view ref) {
  const auto parts = platform::Split(ref, "/");
  return parts.size() < 4 ? std::string() : parts[3];
}

Result<std::string> FlatpakBaseDir(const api::Scope& scope) {
  if (scope == api::kScopeSystem) return std::string("/var/lib/flatpak");
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != 0) {
    return platform::fs::Join(data, "flatpak");
  }
  auto home = platform::fs::UserHomeDir();
  if (!home) return Fail(home.error());
  return platform::fs::Join(*home, ".local/share/flatpak");
}

FlatpakIndex::FlatpakIndex(api::Scope scope, FlatpakIndexOptions options)
    : scope_(std::move(scope)), options_(std::move(options)) {}

FlatpakIndex::~FlatpakIndex() {
  std::lock_guard load(load_mu_);
  joinCacheWrite();
}

std::shared_ptr<FlatpakIndex> NewFlatpakIndex(api::Scope scope, FlatpakIndexOptions options) {
  return std::make_shared<FlatpakIndex>(std::move(scope), std::move(options));
}

Result<std::vector<remoteIndex>> FlatpakIndex::discoverFlatpakRemotes() const {
  std::string base = options_.base_dir;
  if (base.empty()) {
    auto dir = FlatpakBaseDir(scope_);
    if (!dir) return Fail(dir.error());
    base = *dir;
  }
  const std::string dir = platform::fs::Join(base, "appstream");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    const int err = errno;
    if (err == ENOENT) return std::vector<remoteIndex>{};
    return Fail(platform::WrapText(fmt::format("read {}: {}", dir, platform::ErrnoText(err)),
                                   Error::FromErrno(platform::ErrnoText(err), err)));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_err = errno;
  closedir(d);
  if (read_err != 0) {
    return Fail(platform::WrapText(fmt::format("read {}: {}", dir, platform::ErrnoText(read_err)),
                                   Error::FromErrno(platform::ErrnoText(read_err), read_err)));
  }
  std::sort(names.begin(), names.end());

  std::vector<remoteIndex> remotes;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string active = path + "/x86_64/active";
    std::string pool = findPoolFile(active);
    if (pool.empty()) continue;
    remotes.push_back({name, std::move(pool), active + "/icons"});
  }
  return remotes;
}

void FlatpakIndex::indexComponent(Staged& t, const Staged& before, CompiledIndexBuilder& b,
                                  Component&& c, const remoteIndex& r,
                                  const IconListing& icons) const {
  std::string id = normalizeAppID(c.ID);
  if (id.empty()) return;
  for (const auto& rid : c.Replaces.IDs) {
    if (auto trimmed = TrimmedID(rid); !trimmed.empty()) t.superseded.insert(std::move(trimmed));
  }
  std::string branch = branchFromBundle(c.Bundle.Ref);
  for (const auto& parent : c.Extends) {
    auto pid = TrimmedID(parent);
    if (pid.empty()) continue;
    const size_t cost = id.size() + kAddonLinkCost;
    if (t.links + cost > kMaxAddonLinks) {
      t.links_cut = true;
      break;
    }
    if (t.addonsByParent[pid].insert(id).second) t.links += cost;
    if (branch.empty()) continue;
    t.addonBranches[id].insert(branch);
    // The first version of a branch wins; Merge keeps those of earlier catalogues.
    if (!c.Releases.Items.empty()) {
      t.addonVersions[id].try_emplace(branch, c.Releases.Items.front().Version);
    }
  }
  // Remotes come in name order and the first that lists an id keeps it; branches compete
  // only within that remote's catalogue.
  if (before.byAppID.contains(id)) return;
  if (auto it = t.byAppID.find(id); it != t.byAppID.end() && !branchLess(it->second.branch, branch))
    return;
  const auto replaced = t.byAppID.find(id);
  // What this catalogue's entries hold, less the entry this one replaces.
  const size_t used =
      t.listing - (replaced != t.byAppID.end() ? replaced->second.listing : size_t{0});
  const size_t left =
      std::min(kMaxCategoryListing - used, kMaxCategoryListingTotal - before.listing - used);
  const size_t per = id.size() + kCategoryEntryCost;
  std::vector<std::string_view> cats;
  for (const auto& cat : c.Categories.Items) {
    if ((cats.size() + 1) * per > left) {
      t.listing_cut = true;
      break;
    }
    cats.push_back(TrimSpace(cat));
  }
  const auto record = b.AddRecord(cats, enrich(c, r, icons));
  t.listing = used + cats.size() * per;
  t.byAppID.insert_or_assign(std::move(id),
                             Staged::Entry{&r, std::move(branch), record, cats.size() * per});
}

namespace {

// Identity of a file or directory as the key of the cache holds it.
std::string Identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return fileIdentity(st);
}

template <class Map>
std::vector<std::pair<std::string, std::vector<std::string>>> SortedGroups(const Map& m) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  out.reserve(m.size());
  for (const auto& [key, set] : m)
    out.emplace_back(key, std::vector<std::string>(set.begin(), set.end()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string fileIdentity(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", st.st_dev, st.st_ino, st.st_size,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

std::string FlatpakIndex::cacheKey(const std::vector<remoteIndex>& remotes) const {
  std::string key = fmt::format("locales {}\n", platform::Join(options_.locales, ","));
  for (const auto& r : remotes) {
    key += fmt::format("remote {}\n{}\n{}\nicons {}\n{}\n", r.name, r.poolPath,
                       Identity(r.poolPath), r.iconBaseDir, Identity(r.iconBaseDir));
    // The size directories, whose listings the icon URLs depend on.
    std::vector<std::string> dirs;
    if (DIR* d = opendir(r.iconBaseDir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") dirs.emplace_back(name);
      }
      closedir(d);
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& name : dirs) {
      key += fmt::format("{} {}\n", name, Identity(r.iconBaseDir + "/" + name));
    }
  }
  return key;
}

platform::Logger& FlatpakIndex::logger() const {
  return options_.logger ? *options_.logger : *platform::Logger::Default();
}

Result<CompiledBlock> FlatpakIndex::compile(const std::vector<remoteIndex>& remotes,
                                            const std::string& key) const {
  auto builder = CompiledIndexBuilder::New(key);
  if (!builder) return Fail(builder.error());
  CompiledIndexBuilder& b = *builder;
  Staged t;
  for (const auto& r : remotes) {
    const IconListing icons = IconListing::Read(r.iconBaseDir);
    const auto mark = b.mark();
    Staged mine;
    // Each component is compiled on a thread of its own while the next one is decoded; the
    // builder and mine are that thread's until it has finished.
    SinkAhead compiler([&](Component&& c) { indexComponent(mine, t, b, std::move(c), r, icons); });
    auto root = ParseFileEach(r.poolPath, compiler.sink(), &options_.locales, &logger());
    compiler.Finish();
    std::optional<Error> skipped;
    if (!root) {
      skipped = root.error();
    } else if (b.size() > kMaxCompiledIndex) {
      skipped = Error(fmt::format("the index would pass {} bytes", kMaxCompiledIndex));
    }
    if (skipped) {
      // What the catalogue added so far is dropped with it.
      b.Rollback(mark);
      logger().Warn("catalogue skipped",
                    {{"remote", r.name}, {"path", r.poolPath}, {"error", *skipped}});
      continue;
    }
    if (mine.listing_cut) {
      logger().Warn("category lists cut to their bound",
                    {{"remote", r.name}, {"bound", std::to_string(kMaxCategoryListing)}});
    }
    if (mine.links_cut) {
      logger().Warn("add-on links cut to their bound",
                    {{"remote", r.name}, {"bound", std::to_string(kMaxAddonLinks)}});
    }
    t.Merge(std::move(mine));
  }

  std::vector<CompiledIndexBuilder::App> apps;
  apps.reserve(t.byAppID.size());
  for (const auto& [id, e] : t.byAppID) {
    apps.push_back({id, e.remote->name, e.record, t.superseded.contains(id)});
  }
  std::sort(apps.begin(), apps.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  std::vector<std::string> superseded(t.superseded.begin(), t.superseded.end());
  std::sort(superseded.begin(), superseded.end());
  CompiledIndexBuilder::Versions versions;
  for (const auto& [id, by_branch] : t.addonVersions) {
    versions.emplace_back(
        id, std::vector<std::pair<std::string, std::string>>(by_branch.begin(), by_branch.end()));
  }
  std::sort(versions.begin(), versions.end());
  return b.Finish(apps, superseded, SortedGroups(t.addonsByParent), SortedGroups(t.addonBranches),
                  versions);
}

Result<std::shared_ptr<const FlatpakIndex::Tables>> FlatpakIndex::keep(
    CompiledBlock&& block, const std::string& key) const {
  auto tables = CompiledIndex::Open(block.bytes, key, std::move(block.owner));
  if (!tables) return Fail(tables.error());
  // The query that asked for the load answers while the block is written: it is kept in
  // memory in any case, and a write cut short leaves only a temporary file that the next
  // start removes.
  try {
    cache_write_ = std::thread([this, written = *tables] { writeCache(written); });
  } catch (const std::system_error&) {
    writeCache(*tables);
  }
  return tables;
}

void FlatpakIndex::writeCache(const std::shared_ptr<const Tables>& tables) const {
  if (!options_.cache_path.empty()) {
    const std::string_view bytes = tables->bytes();
    auto st = bytes.size() <= kMaxCompiledIndex
                  ? platform::fs::WriteFileAtomic(options_.cache_path, bytes, 0644)
                  : Status(Fail(Error("larger than the cache may be")));
    if (!st) {
      logger().Warn("catalogue index cache not written",
                    {{"path", options_.cache_path}, {"error", st.error()}});
    }
  }
}

void FlatpakIndex::joinCacheWrite() const {
  if (cache_write_.joinable()) cache_write_.join();
}

Status FlatpakIndex::loadLocked() const {
  // A cache being written is read, or written anew, only once it is whole.
  joinCacheWrite();
  auto remotes = discoverFlatpakRemotes();
  if (!remotes) return Fail(remotes.error());
  const std::string key = cacheKey(*remotes);
  std::shared_ptr<const Tables> tables;
  if (!options_.cache_path.empty()) {
    // A cache that is missing, stale, unreadable or does not hold together is compiled anew.
    if (auto read = CompiledIndex::Read(options_.cache_path, key)) tables = *read;
  }
  if (!tables) {
    auto block = compile(*remotes, key);
    if (!block) return Fail(block.error());
    auto kept = keep(std::move(*block), key);
    if (!kept) return Fail(kept.error());
    tables = *kept;
  }
  // What the load freed, and what the reply of the query that asked for it leaves, goes back
  // once that call has ended.
  platform::TrimSoon();
  std::lock_guard lock(mu_);
  tables_ = std::move(tables);
  return platform::Ok();
}

std::shared_ptr<const FlatpakIndex::Tables> FlatpakIndex::ensureLoaded() const {
  {
    std::lock_guard lock(mu_);
    if (tables_) return tables_;
  }
  std::lock_guard load(load_mu_);
  {
    std::lock_guard lock(mu_);
    if (tables_) return tables_;
  }
  (void)loadLocked();  // a failed load is tried again by the next query
  std::lock_guard lock(mu_);
  return tables_;
}

Status FlatpakIndex::Refresh() {
  std::lock_guard load(load_mu_);
  return loadLocked();
}

Status RemoveIndexCacheLeftover(const std::string& path) {
  return platform::fs::RemoveStaleTemp(path);
}

Enriched FlatpakIndex::enrich(const Component& c, const remoteIndex& r,
                              const IconListing& icons) const {
  const Locales& locales = options_.locales;
  Enriched e;
  e.Summary = pickLocalizedText(c.Summaries, locales);
  e.Name = pickLocalizedText(c.Names, locales);
  IconProbe probe(r.iconBaseDir, &icons);
  e.IconURL = iconPath(c, r.iconBaseDir, probe);
  e.IconURLs = iconPaths(c, r.iconBaseDir, probe);
  // The description's markup is read once for its plain text and its paragraphs.
  e.AppStream = c.ToAppStream(r.iconBaseDir, r.name, locales, &e.Description);
  e.License = c.ProjectLicense;
  e.Remote = r.name;
  for (const auto& u : c.URLs) {
    if (u.Type == "homepage" && !u.Ref.empty()) {
      e.Homepage = u.Ref;
      break;
    }
  }
  return e;
}

std::optional<Enriched> FlatpakIndex::Lookup(std::string_view app_id) const {
  auto t = ensureLoaded();
  if (!t) return std::nullopt;
  auto at = t->find(normalizeAppID(app_id));
  if (!at) return std::nullopt;
  return t->enriched(t->app(*at));
}

std::optional<SearchText> FlatpakIndex::SearchTextOf(std::string_view app_id) const {
  auto t = ensureLoaded();
  if (!t) return std::nullopt;
  auto at = t->find(normalizeAppID(app_id));
  if (!at) return std::nullopt;
  return t->searchText(t->app(*at));
}

bool FlatpakIndex::Superseded(std::string_view app_id) const {
  auto t = ensureLoaded();
  return t && t->superseded(normalizeAppID(app_id));
}

int64_t FlatpakIndex::AddonCount(std::string_view app_id) const {
  auto t = ensureLoaded();
  return t ? static_cast<int64_t>(t->addonCount(normalizeAppID(app_id))) : 0;
}

std::vector<std::string> FlatpakIndex::AddonIDs(std::string_view app_id) const {
  auto t = ensureLoaded();
  return t ? t->addons(normalizeAppID(app_id)) : std::vector<std::string>{};
}

std::vector<std::string> FlatpakIndex::AddonBranches(std::string_view addon_id) const {
  auto t = ensureLoaded();
  return t ? t->branches(normalizeAppID(addon_id)) : std::vector<std::string>{};
}

std::string FlatpakIndex::AddonVersion(std::string_view addon_id, std::string_view branch) const {
  auto t = ensureLoaded();
  return t ? t->version(normalizeAppID(addon_id), branch) : std::string();
}

std::map<std::string, Enriched> FlatpakIndex::AddonsOf(std::string_view app_id) const {
  std::map<std::string, Enriched> out;
  auto t = ensureLoaded();
  if (!t) return out;
  for (const auto& addon : t->addons(normalizeAppID(app_id))) {
    if (auto at = t->find(addon)) out.emplace(addon, t->enriched(t->app(*at)));
  }
  return out;
}

std::string FlatpakIndex::RemoteFor(std::string_view ref) const {
  if (const auto slash = ref.find('/'); slash != std::string_view::npos && slash > 0) {
    ref = ref.substr(0, slash);
  }
  auto t = ensureLoaded();
  if (!t) return {};
  auto at = t->find(normalizeAppID(ref));
  return at ? std::string(t->app(*at).remote) : std::string();
}

std::map<std::string, std::vector<std::string>> FlatpakIndex::CategoryApps() const {
  std::map<std::string, std::vector<std::string>> out;
  auto t = ensureLoaded();
  if (!t) return out;
  for (size_t i = 0; i < t->size(); ++i) {
    const auto a = t->app(i);
    if (a.superseded) continue;
    for (auto name : t->strings(a.categories, a.category_count)) {
      if (!name.empty()) out[std::string(name)].emplace_back(a.id);
    }
  }
  return out;
}

std::map<std::string, int64_t> FlatpakIndex::CategoryCounts() const {
  std::map<std::string, int64_t> out;
  for (const auto& [cat, ids] : CategoryApps()) out[cat] = static_cast<int64_t>(ids.size());
  return out;
}

namespace {

// The positions of the applications with a category equal to this one ignoring case, and that
// nothing replaces.
std::vector<size_t> InCategory(const CompiledIndex& t, std::string_view category) {
  std::vector<size_t> at;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto a = t.app(i);
    if (a.superseded) continue;
    const auto cats = t.strings(a.categories, a.category_count);
    if (std::any_of(cats.begin(), cats.end(),
                    [&](std::string_view c) { return platform::EqualFold(c, category); })) {
      at.push_back(i);
    }
  }
  return at;
}

}  // namespace

std::map<std::string, Enriched> FlatpakIndex::AppsInCategory(std::string_view category) const {
  std::map<std::string, Enriched> out;
  auto t = ensureLoaded();
  if (!t) return out;
  for (const size_t i : InCategory(*t, category)) {
    const auto a = t->app(i);
    out.emplace_hint(out.end(), std::string(a.id), t->enriched(a));
  }
  return out;
}

void FlatpakIndex::EachInCategory(
    std::string_view category, const std::function<void(size_t)>& count,
    const std::function<void(std::string_view, Enriched&&)>& take) const {
  auto t = ensureLoaded();
  if (!t) return count(0);
  const auto at = InCategory(*t, category);
  count(at.size());
  for (const size_t i : at) {
    const auto a = t->app(i);
    take(a.id, t->enriched(a, /*description=*/false));
  }
}

void FlatpakIndex::Each(
    const std::function<bool(const std::string&, const Enriched&)>& visit) const {
  auto t = ensureLoaded();
  if (!t) return;
  for (size_t i = 0; i < t->size(); ++i) {
    const auto a = t->app(i);
    if (!visit(std::string(a.id), t->enriched(a))) return;
  }
}

}  // namespace vendaro::appstream
