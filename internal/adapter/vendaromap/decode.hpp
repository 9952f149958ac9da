// Decoding the catalog map's documents through the one JSON reader. They hold tens of
// thousands of applications, so the "apps" object is never built whole: each application is
// handed out as soon as it is parsed and dropped, and only the small top-level members stay
// in the tree. Members are read with platform::Get: a null member counts as absent, one of
// the wrong type fails like Go's decoder ("json: cannot unmarshal ...").
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/adapter/vendaromap/verify.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/json.hpp"

namespace vendaro::vendaromap {

using Doc = platform::Json;

// A document is at most what an artifact decompresses to, of at most this many applications.
inline constexpr platform::JsonBounds kDocumentBounds{
    .max_bytes = static_cast<size_t>(kMaxDecompressedBytes), .max_items = 1000000};

// Parses a document whose top level must be an object (or null). Every member of a
// top-level "apps" object goes to on_app once it is parsed and is then dropped, so "apps" comes
// back empty (or, when it is no object, as an empty value of its type); top-level members other
// than those named in keep and "apps" are dropped as well. The first failure of on_app ends the
// calls and is returned in app_error, so that the caller can check the top level first.
platform::Result<Doc> parseApps(std::string_view text, std::initializer_list<std::string_view> keep,
                                const platform::JsonItemSink& on_app,
                                std::optional<platform::Error>& app_error);

// A type error unless j is an object or null; key names it in the error.
platform::Status requireObject(const Doc& j, const char* key);
// The same for member key of obj, when obj is an object that has it.
platform::Status requireObjectMember(const Doc& obj, const char* key);

}  // namespace vendaro::vendaromap
