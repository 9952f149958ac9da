// The cache directory: the last verified artifacts exactly as downloaded, their signatures
// and ETags, and loading them (or the seed) at start.
//
// A save must leave the old pair or the new one whole whenever the process ends. It writes
// the new pair under pending names ("<name>.new", "<name>.sig.new"), each atomically, then
// renames the artifact and then the signature into place, and writes the ETag last (a stale
// ETag only costs an unconditional fetch). A load considers every pair an interrupted save
// can leave, uses the one generated last among those that verify and parse, and then
// finishes the save of that pair or discards the pending files.
//
// Before any of that, a save raises the record of the newest generation accepted
// (mark.hpp), so the cache never holds an artifact newer than the record.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "internal/adapter/vendaromap/mark.hpp"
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
constexpr std::string_view kPending = ".new";

// The modification time of path, or the zero time.
platform::Time modified(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return platform::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return platform::Ok();
  const int err = errno;
  return Fail(platform::Wrap("rename " + from + " -> " + to,
                             platform::Error::FromErrno(platform::ErrnoText(err), err)));
}

// The files of one save of an artifact: the pair in place and the pending pair.
struct cacheFiles {
  std::string artifact, signature, pending_artifact, pending_signature;

  cacheFiles(const std::string& dir, std::string_view name)
      : artifact(platform::fs::Join(dir, name)),
        signature(artifact + ".sig"),
        pending_artifact(artifact + std::string(kPending)),
        pending_signature(signature + std::string(kPending)) {}

  // Removes the pending files and the temporary files of their writes, where there are any.
  Status dropPending() const {
    for (const std::string* p : {&pending_artifact, &pending_signature}) {
      for (const std::string& file : {*p, *p + ".tmp"}) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) continue;
        if (auto removed = platform::fs::RemoveIfExists(file); !removed) return removed;
      }
    }
    return platform::Ok();
  }
};

}  // namespace

template <class Parsed>
Result<Map::cached<Parsed>> Map::loadCached(std::string_view name,
                                            Result<Parsed> (*parse)(std::string_view)) const {
  const cacheFiles files(dir_, name);
  // No larger than a fetch may bring; a signature is a few dozen bytes.
  constexpr std::size_t kSignatureLimit = 64 * 1024;
  const auto limit = static_cast<size_t>(opts_.max_artifact_bytes);
  auto load = [&](const std::string& artifact_path,
                  const std::string& signature_path) -> Result<cached<Parsed>> {
    auto sig = platform::fs::ReadFile(signature_path, kSignatureLimit);
    if (!sig) return Fail(sig.error());
    auto artifact = platform::fs::ReadFile(artifact_path, limit);
    if (!artifact) return Fail(artifact.error());
    auto content = verified(*artifact, *sig, pub_key_);
    if (!content) return Fail(content.error());
    auto parsed = parse(*content);
    if (!parsed) return Fail(parsed.error());
    return cached<Parsed>{std::move(*parsed), modified(artifact_path)};
  };

  // What a save leaves at each step: the pair in place (old or new), the new artifact in
  // place beside the pending signature, or the whole pending pair.
  enum class pair { kInPlace, kPendingSignature, kPending };
  Result<cached<Parsed>> best = load(files.artifact, files.signature);
  pair chosen = pair::kInPlace;
  auto consider = [&](pair p, const std::string& artifact_path) {
    auto c = load(artifact_path, files.pending_signature);
    // An artifact generated before another that verifies is never used.
    if (c && (!best || best->parsed.generated < c->parsed.generated)) {
      best = std::move(c);
      chosen = p;
    }
  };
  consider(pair::kPendingSignature, files.artifact);
  consider(pair::kPending, files.pending_artifact);

  // Settle the files on the pair in use (pending files that are not part of it can never
  // verify later); when that fails the same pair is found next time.
  Status settled = platform::Ok();
  switch (chosen) {
    case pair::kInPlace:
      settled = files.dropPending();
      break;
    case pair::kPending:
      settled = renameFile(files.pending_artifact, files.artifact);
      if (!settled) break;
      [[fallthrough]];
    case pair::kPendingSignature:
      settled = renameFile(files.pending_signature, files.signature);
      if (settled) settled = files.dropPending();
      break;
  }
  if (!settled) {
    logger_->Warn("vendaro map cache tidy failed", {Attr("error", settled.error())});
  }
  return best;
}

Status Map::persist(std::string_view name, const download& d, platform::Time generated) const {
  if (auto st = platform::fs::MkdirAll(dir_, kDirMode); !st) return st;
  const cacheFiles files(dir_, name);
  auto step = [&](std::string_view done) {
    if (persistStep_) persistStep_(name, done);
  };
  // Without the record the artifact is not cached: a later start must not find a cached
  // artifact newer than what the record holds back.
  if (auto st = writeMark(dir_, name, generated); !st) return st;
  step("mark");
  if (auto st = platform::fs::WriteFileAtomic(files.pending_artifact, d.artifact, kFileMode); !st) {
    return st;
  }
  step("pending artifact");
  if (auto st = platform::fs::WriteFileAtomic(files.pending_signature, d.signature, kFileMode);
      !st) {
    return st;
  }
  step("pending signature");
  if (auto st = renameFile(files.pending_artifact, files.artifact); !st) return st;
  step("artifact");
  if (auto st = renameFile(files.pending_signature, files.signature); !st) return st;
  step("signature");
  auto st = platform::fs::WriteFileAtomic(etagPath(name), d.etag, kFileMode);
  if (st) step("etag");
  return st;
}

platform::Time& Map::accepted(std::string_view name) {
  return name == kMappings ? accepted_mappings_ : accepted_appinfo_;
}

platform::Time Map::loadMark(std::string_view name) const {
  auto mark = readMark(dir_, name);
  if (mark) return *mark;
  // None: a cache from before the records were kept, whose own artifact is the bound.
  if (!platform::IsNotExist(mark.error())) {
    logger_->Warn("vendaro map generation record unreadable; bounded by the cache",
                  {Attr("artifact", name), Attr("error", mark.error())});
  }
  return {};
}

void Map::Load() {
  std::lock_guard one_at_a_time(refresh_mu_);
  // A cached artifact newer than its record (a cache from before the records, or a damaged
  // record) raises the record, so that later damage to the cache does not lower the bound.
  auto record = [&](std::string_view name, platform::Time generated) {
    platform::Time& newest = accepted(name);
    if (!(newest < generated)) return;
    newest = generated;
    if (auto st = writeMark(dir_, name, generated); !st) {
      logger_->Warn("vendaro map generation record write failed", {Attr("error", st.error())});
    }
  };

  // A cached artifact generated before one accepted earlier is not what the last save left
  // (a file swapped for an older one, or a save cut short): it serves until a refresh, which
  // is due at once.
  accepted_mappings_ = loadMark(kMappings);
  auto idx = loadCached(kMappings, parseArtifact);
  if (idx) {
    record(kMappings, idx->parsed.generated);
    const bool behind = idx->parsed.generated < accepted_mappings_;
    swap(std::make_shared<const index>(std::move(idx->parsed)),
         behind ? platform::Time() : idx->modified, true);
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

  accepted_appinfo_ = loadMark(kAppinfo);
  auto info = loadCached(kAppinfo, parseAppinfo);
  if (info) {
    record(kAppinfo, info->parsed.generated);
    if (info->parsed.generated < accepted_appinfo_) touch(platform::Time());
    swapAppinfo(std::make_shared<const appinfoIndex>(std::move(info->parsed)));
  } else if (!platform::IsNotExist(info.error())) {
    logger_->Warn("appinfo cache load failed", {Attr("error", info.error())});
  }
}

}  // namespace vendaro::vendaromap
