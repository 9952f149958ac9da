// The generation records beside the cache; see mark.hpp.
#include "internal/adapter/vendaromap/mark.hpp"

#include <sys/stat.h>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::vendaromap {

using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Record files get owner read and write and read for everyone else.
constexpr mode_t kMarkMode = 0644;
// An RFC 3339 time with nanoseconds and an offset is 35 bytes.
constexpr std::size_t kMarkLimit = 64;

}  // namespace

// Only a trailing ".json.gz" is cut, so "mappings.json.gz" gives "<dir>/mappings.generated", while
// a name without that suffix keeps it whole: "x.txt" gives "<dir>/x.txt.generated".
std::string markPath(const std::string& dir, std::string_view name) {
  std::string base(name);
  if (base.ends_with(".json.gz")) base.resize(base.size() - std::string_view(".json.gz").size());
  return platform::fs::Join(dir, base + ".generated");
}

// The read is bounded by kMarkLimit. Trimming removes the line end that writeMark adds. A read
// error is returned unwrapped so a not-exist error stays recognisable, while a parse error is
// wrapped with the path.
Result<platform::Time> readMark(const std::string& dir, std::string_view name) {
  const std::string path = markPath(dir, name);
  auto text = platform::fs::ReadFile(path, kMarkLimit);
  if (!text) return Fail(text.error());
  auto t = platform::ParseRFC3339(platform::TrimSpace(*text));
  if (!t) return Fail(platform::Wrap("read " + path, t.error()));
  return *t;
}

Status writeMark(const std::string& dir, std::string_view name, platform::Time generated) {
  return platform::fs::WriteFileAtomic(markPath(dir, name), generated.RFC3339() + "\n", kMarkMode);
}

}  // namespace vendaro::vendaromap
