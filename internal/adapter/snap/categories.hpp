// The Snap Store's sections as freedesktop categories, and the cache of the snaps of every
// section that the category queries answer from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/snap/records.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::snap {

// One section and the freedesktop main categories it stands for, in order.
struct sectionRow {
  std::string_view section;
  std::vector<std::string_view> categories;
};

// The fixed table of the 19 sections; the only list of sections there is.
const std::vector<sectionRow>& sectionCategories();

// The sections whose categories include category (compared by Unicode simple folding), each
// once, in table order.
std::vector<std::string_view> sectionsFor(std::string_view category);

// The categories of a snap's sections, each once, in order of first appearance; sections not
// in the table add nothing.
std::vector<std::string> categoriesOf(const std::vector<category>& sections);

// Section name to its snaps of type "app", in snapd's order. Never changed once stored.
using sectionTable = std::map<std::string, std::vector<snapInfo>>;

// How long a complete fetch of every section is used.
inline constexpr std::chrono::hours kSectionCacheLife{6};
// Section requests in flight at a time.
inline constexpr int kSectionFetchers = 4;
// The most memory the snaps of all sections may hold, kept for hours: each answer is bounded
// on its own, but short items decode to records many times their text, and the table keeps
// nineteen answers.
inline constexpr size_t kSectionTableLimit = size_t{64} << 20;

// The memory a snap document holds, near enough: the record and what its texts, lists and
// links own.
size_t footprint(const snapInfo& s);

// The fetch of every section that is under way; the queries that find it wait for it.
struct sectionFill {
  bool done = false;
  std::optional<platform::Result<std::shared_ptr<const sectionTable>>> result;
};

struct sectionCache {
  // Guards the fields below; never held across a request: the fetch runs without it, so a
  // reset (a refresh) never waits behind a stalled snapd.
  std::mutex mu;
  std::condition_variable_any filled;
  std::chrono::steady_clock::time_point fetchedAt;
  // Absent until the first complete fetch and after a reset.
  std::shared_ptr<const sectionTable> bySection;
  // Moves on at every reset: a fetch that began before it does not store its table.
  uint64_t generation = 0;
  std::shared_ptr<sectionFill> fill;

  // Drops the table.
  void reset();
};

}  // namespace vendaro::snap
