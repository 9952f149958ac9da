// Decoding the catalog map's documents. They hold tens of thousands of applications, so
// they are read into nlohmann's tree with sorted objects (the insertion-ordered kind looks
// every key up linearly while parsing). A null member counts as absent; a member of the
// wrong type fails like Go's decoder ("json: cannot unmarshal ...").
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::vendaromap {

using Doc = nlohmann::json;

// The document's top level, which must be an object (or null).
platform::Result<Doc> parseDoc(std::string_view text);

// Each reads member key of obj into out when it is present and not null.
platform::Status getInt(const Doc& obj, const char* key, int64_t& out);
platform::Status getBool(const Doc& obj, const char* key, bool& out);
platform::Status getString(const Doc& obj, const char* key, std::string& out);
platform::Status getStrings(const Doc& obj, const char* key, std::vector<std::string>& out);
// An object of lists of texts: backend name -> references.
platform::Status getRefLists(const Doc& obj, const char* key,
                             std::map<std::string, std::vector<std::string>>& out);
// A type error unless j is an object or null; key names it in the error.
platform::Status requireObject(const Doc& j, const char* key);
// The object under key (an empty one when absent or null), or a type error.
platform::Result<const Doc*> getObject(const Doc& obj, const char* key);

}  // namespace vendaro::vendaromap
