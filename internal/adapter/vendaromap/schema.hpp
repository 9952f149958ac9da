// The two documents of the catalog map and the lookup tables built from them. Tables are
// never changed once built; a newer document replaces them whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/port/identity.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::vendaromap {

// One application of the mappings document ("mappings.json.gz"), whose top level holds
// "schema", "generated" and "apps" (catalog id -> entry).
struct entry {
  std::vector<std::string> aliases;
  bool minted = false;
  bool hidden = false;
  std::map<std::string, std::vector<std::string>> blocked;
  std::map<std::string, std::vector<std::string>> backends;
};

// A backend and a normalised reference, as one hash key.
std::string refKey(std::string_view backend, std::string_view name);

// Lookup tables of one mappings document.
struct index {
  std::unordered_map<std::string, std::string> byRef;    // refKey -> catalog id
  std::unordered_map<std::string, std::string> byLeaf;   // leaf claimed by one id only
  std::unordered_map<std::string, std::string> byAlias;  // normalised alias -> catalog id
  std::unordered_set<std::string> hidden;                // catalog ids
  std::unordered_set<std::string> blocked;               // refKeys
  platform::Time generated;                              // "generated"; zero when absent
};

// Display metadata of one appinfo document, by catalog id.
struct appinfoIndex {
  std::unordered_map<std::string, port::AppInfo> apps;
  platform::Time generated;  // "generated"; zero when absent
};

inline constexpr int64_t kSchema = 1;

// Trims white space at both ends and one ".desktop" suffix (exact case) from a text of at
// least 8 bytes.
std::string normalizeRef(std::string_view ref);
// The lower-cased last dotted part of a normalised reference, without "-unwrapped" and then
// "-bin".
std::string leafKey(std::string_view ref);

// An uncompressed mappings document: "parse mappings: %w", "mappings schema %d, want %d".
platform::Result<index> parseArtifact(std::string_view bytes);
// An uncompressed appinfo document: "parse appinfo: %w", "appinfo schema %d, want %d".
platform::Result<appinfoIndex> parseAppinfo(std::string_view bytes);

// The mappings document compiled into the program.
std::string_view seedArtifact();

}  // namespace vendaro::vendaromap
