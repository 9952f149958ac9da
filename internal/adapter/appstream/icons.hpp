// Icon choice with one existence test per cached icon file, shared by the two icon queries
// of one component.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/adapter/appstream/component.hpp"

namespace vendaro::appstream {

// The most entries a listing holds. A remote's icon directory holds what its publisher sent:
// past this many, the listing is given up and the files are asked about one at a time.
inline constexpr size_t kMaxListedIcons = size_t{1} << 18;

// The icon files in the size directories of one icon directory ("64x64/name.png"), read
// once when a catalogue loads: a query then needs no system call per cached icon.
class IconListing {
 public:
  static IconListing Read(const std::string& icon_base, size_t max_entries = kMaxListedIcons);
  // False when the directory held more than a listing keeps: then it knows no file.
  bool Whole() const { return whole_; }
  bool Has(const std::string& relative) const { return files_.contains(relative); }

 private:
  std::unordered_set<std::string> files_;
  bool whole_ = true;
};

// Answers whether icon files exist: from a whole listing for the files under its directory,
// else by asking the file system once per path.
class IconProbe {
 public:
  IconProbe() = default;
  IconProbe(std::string_view base, const IconListing* listing) : base_(base), listing_(listing) {}
  bool Exists(const std::string& path);

 private:
  std::string_view base_;
  const IconListing* listing_ = nullptr;
  std::vector<std::pair<std::string, bool>> seen_;
};

std::string iconPath(const Component& c, std::string_view icon_base, IconProbe& probe);
std::optional<std::map<int64_t, std::string>> iconPaths(const Component& c,
                                                        std::string_view icon_base,
                                                        IconProbe& probe);

}  // namespace vendaro::appstream
