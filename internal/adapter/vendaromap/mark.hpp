// The newest generation time ever accepted of each artifact, kept apart from the cache.
//
// The cache alone cannot bound what a refresh may accept: once its files are damaged (or
// lost) the seed would be all that is left to compare with, and an old signed artifact
// could be taken back. So each accepted artifact's "generated" time is recorded in
// "<stem>.generated" beside the cache (mappings.generated, appinfo.generated) before the
// artifact is saved, and the record only ever moves forward.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::vendaromap {

// "<dir>/<stem>.generated" for the artifact name ("mappings.json.gz" -> "mappings").
std::string markPath(const std::string& dir, std::string_view name);

// The recorded time: a not-exist error when there is no record (a cache written before
// records were kept), any other error when the file is damaged.
platform::Result<platform::Time> readMark(const std::string& dir, std::string_view name);

// Replaces the record with generated (RFC 3339 and a line end), atomically: a kill at any
// point leaves the old record or the new one whole.
platform::Status writeMark(const std::string& dir, std::string_view name, platform::Time generated);

}  // namespace vendaro::vendaromap
