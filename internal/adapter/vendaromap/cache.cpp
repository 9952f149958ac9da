// The cache directory: the last verified artifacts exactly as downloaded, their signatures
// and ETags, and loading them (or the seed) at start.
#include <sys/stat.h>

#include <cerrno>

#include "internal/adapter/vendaromap/vendaromap.hpp"
#include "internal/adapter/vendaromap/verify.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::vendaromap {

using platform::Attr;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// The modification time of path, or the zero time.
platform::Time modified(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return platform::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

Result<Map::cached> Map::loadCached(std::string_view name) const {
  const std::string path = platform::fs::Join(dir_, name);
  // No larger than a fetch may bring; a signature is a few dozen bytes.
  constexpr std::size_t kSignatureLimit = 64 * 1024;
  auto artifact = platform::fs::ReadFile(path, static_cast<size_t>(opts_.max_artifact_bytes));
  if (!artifact) return Fail(artifact.error());
  auto sig = platform::fs::ReadFile(path + ".sig", kSignatureLimit);
  if (!sig) return Fail(sig.error());
  auto content = verified(*artifact, *sig, pub_key_);
  if (!content) return Fail(content.error());
  return cached{std::move(*content), modified(path)};
}

Status Map::persist(std::string_view name, const download& d) const {
  if (auto st = platform::fs::MkdirAll(dir_, kDirMode); !st) return st;
  const std::string path = platform::fs::Join(dir_, name);
  if (auto st = platform::fs::WriteFileAtomic(path, d.artifact, kFileMode); !st) return st;
  if (auto st = platform::fs::WriteFileAtomic(path + ".sig", d.signature, kFileMode); !st) {
    return st;
  }
  return platform::fs::WriteFileAtomic(etagPath(name), d.etag, kFileMode);
}

void Map::Load() {
  auto mappings = loadCached(kMappings);
  Result<index> idx = mappings ? parseArtifact(mappings->content) : Fail(mappings.error());
  if (idx) {
    swap(std::make_shared<const index>(std::move(*idx)), mappings->modified, true);
  } else {
    if (!platform::IsNotExist(idx.error())) {
      logger_->Warn("vendaro map cache load failed; using seed map", {Attr("error", idx.error())});
    }
    auto seed = parseArtifact(seedArtifact());
    if (seed) {
      swap(std::make_shared<const index>(std::move(*seed)), platform::Time(), false);
    } else {
      logger_->Error("embedded vendaro map seed invalid", {Attr("error", seed.error())});
    }
  }

  auto appinfo = loadCached(kAppinfo);
  Result<appinfoIndex> info = appinfo ? parseAppinfo(appinfo->content) : Fail(appinfo.error());
  if (info) {
    swapAppinfo(std::make_shared<const appinfoIndex>(std::move(*info)));
  } else if (!platform::IsNotExist(info.error())) {
    logger_->Warn("appinfo cache load failed", {Attr("error", info.error())});
  }
}

}  // namespace vendaro::vendaromap
