// The section table, the section cache and the two category queries answered from it.
#include "internal/adapter/snap/categories.hpp"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>

#include "internal/adapter/snap/snap.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::snap {

using platform::Context;
using platform::Fail;
using platform::Result;

const std::vector<sectionRow>& sectionCategories() {
  static const std::vector<sectionRow> table = {
      {"art-and-design", {"Graphics"}},
      {"books-and-reference", {"Education", "Literature"}},
      {"development", {"Development"}},
      {"devices-and-iot", {"System", "Electronics"}},
      {"education", {"Education"}},
      {"entertainment", {"AudioVideo", "Video"}},
      {"finance", {"Office", "Finance"}},
      {"games", {"Game"}},
      {"health-and-fitness", {"Utility"}},
      {"music-and-audio", {"AudioVideo", "Audio", "Music"}},
      {"news-and-weather", {"Network", "News"}},
      {"personalisation", {"Settings"}},
      {"photo-and-video", {"Graphics", "Photography", "AudioVideo", "Video"}},
      {"productivity", {"Office"}},
      {"science", {"Science"}},
      {"security", {"System", "Security"}},
      {"server-and-cloud", {"Network"}},
      {"social", {"Network"}},
      {"utilities", {"Utility"}},
  };
  return table;
}

namespace {

const sectionRow* findSection(std::string_view section) {
  for (const auto& row : sectionCategories()) {
    if (row.section == section) return &row;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string_view> sectionsFor(std::string_view category) {
  std::vector<std::string_view> out;
  for (const auto& row : sectionCategories()) {
    const bool match =
        std::any_of(row.categories.begin(), row.categories.end(),
                    [&](std::string_view c) { return platform::EqualFold(c, category); });
    if (match) out.push_back(row.section);
  }
  return out;
}

std::vector<std::string> categoriesOf(const std::vector<category>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) {
    const sectionRow* row = findSection(s.name);
    if (row == nullptr) continue;
    for (std::string_view c : row->categories) {
      if (std::find(out.begin(), out.end(), c) == out.end()) out.emplace_back(c);
    }
  }
  return out;
}

namespace {

// What a text owns beyond the record that holds it (nothing while it fits the small buffer).
size_t heapOf(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

size_t heapOf(std::initializer_list<const std::string*> texts) {
  size_t n = 0;
  for (const std::string* t : texts) n += heapOf(*t);
  return n;
}

// A node of std::map: the pair and the tree's own links and colour.
template <class Map>
constexpr size_t kMapNode = sizeof(typename Map::value_type) + 4 * sizeof(void*);

}  // namespace

size_t footprint(const snapInfo& s) {
  size_t n =
      sizeof(snapInfo) + heapOf({&s.name, &s.title, &s.summary, &s.description, &s.version,
                                 &s.revision, &s.type, &s.status, &s.license, &s.website, &s.icon});
  if (s.publisher) {
    n += heapOf({&s.publisher->username, &s.publisher->display_name, &s.publisher->validation});
  }
  n += s.media.capacity() * sizeof(media);
  for (const auto& m : s.media) n += heapOf({&m.type, &m.url});
  n += s.apps.capacity() * sizeof(app);
  for (const auto& a : s.apps) n += heapOf({&a.name, &a.desktop_file, &a.daemon});
  n += s.categories.capacity() * sizeof(category);
  for (const auto& c : s.categories) n += heapOf(c.name);
  for (const auto& [kind, urls] : s.links) {
    n += kMapNode<decltype(s.links)> + heapOf(kind) + urls.capacity() * sizeof(std::string);
    for (const auto& u : urls) n += heapOf(u);
  }
  return n;
}

void sectionCache::reset() {
  std::lock_guard lock(mu);
  bySection.reset();
  ++generation;
}

Result<std::shared_ptr<const sectionTable>> Adapter::sections(const Context& ctx) {
  std::unique_lock lock(catalog_.mu);
  while (true) {
    if (catalog_.bySection && now() - catalog_.fetchedAt < kSectionCacheLife) {
      return catalog_.bySection;
    }
    auto fill = catalog_.fill;
    if (!fill) break;
    // Another query fetches: wait for its table, for as long as this query may.
    const auto ready = [&] { return fill->done; };
    const bool done =
        ctx.Deadline() ? catalog_.filled.wait_until(lock, ctx.StopToken(), *ctx.Deadline(), ready)
                       : catalog_.filled.wait(lock, ctx.StopToken(), ready);
    if (!done) return Fail(ctx.Err().value_or(platform::ErrDeadlineExceeded()));
    // A fetch that its own caller gave up is no answer for this one: try again.
    const auto& got = *fill->result;
    if (got || !(platform::Is(got.error(), platform::ErrCanceled()) ||
                 platform::Is(got.error(), platform::ErrDeadlineExceeded()))) {
      return got;
    }
  }
  auto fill = std::make_shared<sectionFill>();
  catalog_.fill = fill;
  const uint64_t generation = catalog_.generation;
  lock.unlock();

  auto fetched = fetchSections(ctx);

  lock.lock();
  if (fetched && catalog_.generation == generation) {
    catalog_.bySection = *fetched;
    catalog_.fetchedAt = now();
  }
  fill->result = fetched;
  fill->done = true;
  catalog_.fill.reset();
  catalog_.filled.notify_all();
  return fetched;
}

Result<std::shared_ptr<const sectionTable>> Adapter::fetchSections(const Context& ctx) {
  auto table = std::make_shared<sectionTable>();
  std::optional<platform::Error> first_error;
  size_t held = 0;        // the footprint of the snaps in table
  std::mutex fetched_mu;  // guards table, first_error and held
  std::counting_semaphore<kSectionFetchers> slots(kSectionFetchers);
  {
    std::vector<std::jthread> tasks;
    for (const auto& row : sectionCategories()) {
      tasks.emplace_back([&, section = std::string(row.section)] {
        std::vector<snapInfo> found;
        platform::Status st;
        slots.acquire();
        try {
          st = api_->get(ctx, "/v2/find", {{"category", section}}, found);
        } catch (const std::exception& e) {
          st = Fail(e.what());
        }
        slots.release();

        std::lock_guard guard(fetched_mu);
        if (st) {
          for (const auto& s : found) held += s.type == "app" ? footprint(s) : 0;
          if (held > kSectionTableLimit) {
            st = Fail(fmt::format("the sections hold more than {} MiB of snaps",
                                  kSectionTableLimit >> 20));
          }
        }
        if (!st && !first_error)
          first_error = platform::Wrap("snap section " + section, st.error());
        // A failed fetch is thrown away whole: nothing more is kept for it.
        if (first_error) {
          table->clear();
          return;
        }
        auto& apps = (*table)[section];
        for (auto& s : found) {
          if (s.type == "app") apps.push_back(std::move(s));
        }
      });
    }
  }  // every task joined
  if (first_error) return Fail(*first_error);
  return std::shared_ptr<const sectionTable>(std::move(table));
}

Result<std::vector<api::CategoryCount>> Adapter::ListCategories(const Context& ctx) {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  auto table = sections(ctx);
  if (!table) return Fail(table.error());

  std::map<std::string, std::set<std::string>> keys;
  for (const auto& [section, snaps] : **table) {
    const sectionRow* row = findSection(section);
    if (row == nullptr) continue;
    for (std::string_view c : row->categories) {
      auto& set = keys[std::string(c)];
      for (const auto& s : snaps) set.insert("snap|" + s.name);
    }
  }
  std::vector<api::CategoryCount> out;
  for (auto& [name, set] : keys) {
    if (set.empty()) continue;
    api::CategoryCount cc;
    cc.Name = name;
    cc.Count = static_cast<int64_t>(set.size());
    cc.Apps.assign(set.begin(), set.end());
    out.push_back(std::move(cc));
  }
  return out;
}

Result<std::vector<api::SearchResult>> Adapter::SearchByCategory(const Context& ctx,
                                                                 const std::string& category) {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  const auto matched = sectionsFor(platform::TrimSpace(category));
  std::vector<api::SearchResult> hits;
  if (matched.empty()) return hits;
  auto table = sections(ctx);
  if (!table) return Fail(table.error());

  std::set<std::string> taken;
  for (std::string_view section : matched) {
    auto it = (*table)->find(std::string(section));
    if (it == (*table)->end()) continue;
    for (const auto& s : it->second) {
      if (taken.insert(s.name).second) hits.push_back(storeHit(s));
    }
  }
  return hits;
}

}  // namespace vendaro::snap
