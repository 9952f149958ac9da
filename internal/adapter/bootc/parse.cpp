#include "internal/adapter/bootc/parse.hpp"

namespace vendaro::bootc {

using platform::Get;
using platform::Json;
using platform::Status;

Status FromJson(const Json& in, bootcImageRef& v) {
  if (auto st = Get(in, "image", v.image); !st) return st;
  return Get(in, "transport", v.transport);
}

Status FromJson(const Json& in, bootcImage& v) {
  if (auto st = Get(in, "image", v.image); !st) return st;
  if (auto st = Get(in, "version", v.version); !st) return st;
  if (auto st = Get(in, "timestamp", v.timestamp); !st) return st;
  return Get(in, "imageDigest", v.imageDigest);
}

Status FromJson(const Json& in, bootcCachedUpdate& v) {
  if (auto st = Get(in, "version", v.version); !st) return st;
  return Get(in, "imageDigest", v.imageDigest);
}

Status FromJson(const Json& in, bootcDeployment& v) {
  if (auto st = Get(in, "image", v.image); !st) return st;
  if (auto st = Get(in, "cachedUpdate", v.cachedUpdate); !st) return st;
  return Get(in, "pinned", v.pinned);
}

Status FromJson(const Json& in, bootcStatus& v) {
  auto it = in.find("status");
  // A missing or null "status" succeeds and leaves all three slots empty, as does an empty status
  // object.
  if (it == in.end() || it->is_null()) return platform::Ok();
  // A "status" that is present but not an object, such as an array, fails the decode instead of
  // being read as empty.
  if (!it->is_object()) return platform::Fail(platform::JsonTypeError(*it, "status", "object"));
  if (auto st = Get(*it, "booted", v.booted); !st) return st;
  if (auto st = Get(*it, "staged", v.staged); !st) return st;
  return Get(*it, "rollback", v.rollback);
}

api::OSDeployment toDomain(const bootcDeployment& d, bool booted) {
  api::OSDeployment out;
  // The image name sits three levels down: deployment, then bootcImage, then bootcImageRef, then
  // its "image" string.
  out.Image = d.image.image.image;
  out.Version = d.image.version;
  out.Digest = d.image.imageDigest;
  out.Timestamp = d.image.timestamp;
  // The booted flag comes from the caller, not the document; parseStatus passes true only for the
  // booted slot.
  out.Booted = booted;
  out.Pinned = d.pinned;
  return out;
}

platform::Result<api::OSStatus> parseStatus(std::string_view out) {
  bootcStatus doc;
  if (auto st = platform::DecodeJson(out, doc, kStatusBounds); !st) {
    return platform::Fail(platform::Wrap("decode bootc status", st.error()));
  }
  api::OSStatus status;
  if (doc.booted) status.Booted = toDomain(*doc.booted, true);
  if (doc.staged) status.Staged = toDomain(*doc.staged, false);
  if (doc.rollback) status.Rollback = toDomain(*doc.rollback, false);
  // Only the booted deployment's cached update counts; a cached update on the staged or rollback
  // deployment never sets UpdateAvailable.
  if (doc.booted && doc.booted->cachedUpdate) {
    const bootcCachedUpdate& update = *doc.booted->cachedUpdate;
    // An empty cached digest, or one equal to the booted digest, means no update. With booted
    // "sha256:a" and cached "sha256:b", version "42", the flag is set and AvailableVersion is
    // "42"; a cached update without a version sets the flag with an empty version.
    if (!update.imageDigest.empty() && update.imageDigest != doc.booted->image.imageDigest) {
      status.UpdateAvailable = true;
      status.AvailableVersion = update.version;
    }
  }
  return status;
}

}  // namespace vendaro::bootc
