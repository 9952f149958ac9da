// Decoding the catalog map's documents. They hold tens of thousands of applications, so the
// "apps" object is never built whole: each application is handed out as soon as it is
// parsed and dropped, and only the small top-level members stay in nlohmann's tree (with
// sorted objects: the insertion-ordered kind looks every key up linearly while parsing). A
// null member counts as absent; a member of the wrong type fails like Go's decoder ("json:
// cannot unmarshal ...").
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::vendaromap {

using Doc = nlohmann::json;

// Receives one member of "apps": its id and its value.
using AppSink = std::function<platform::Status(const std::string& id, const Doc& value)>;

// Parses a document whose top level must be an object (or null). Every member of a
// top-level "apps" object goes to on_app once it is parsed and is then dropped, so "apps" comes
// back empty (or, when it is no object, as an empty value of its type); top-level members other
// than those named in keep and "apps" are dropped as well. The first failure of on_app ends the
// calls and is returned in app_error, so that the caller can check the top level first.
platform::Result<Doc> parseApps(std::string_view text, std::initializer_list<std::string_view> keep,
                                const AppSink& on_app, std::optional<platform::Error>& app_error);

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
