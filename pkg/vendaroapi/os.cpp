#include "pkg/vendaroapi/os.hpp"

#include "pkg/vendaroapi/json_members.hpp"

namespace vendaro::api {

using platform::Json;
using platform::Put;
using platform::PutOmitEmpty;
using platform::Status;

void ToJson(Json& out, const OSDeployment& v) {
  Put(out, "image", v.Image);
  PutOmitEmpty(out, "version", v.Version);
  PutOmitEmpty(out, "digest", v.Digest);
  PutOmitEmpty(out, "timestamp", v.Timestamp);
  PutOmitEmpty(out, "booted", v.Booted);
  PutOmitEmpty(out, "pinned", v.Pinned);
}

Status FromJson(const Json& in, OSDeployment& v) {
  return MemberReader(in)("image", v.Image)("version", v.Version)("digest", v.Digest)(
             "timestamp", v.Timestamp)("booted", v.Booted)("pinned", v.Pinned)
      .Done();
}

void ToJson(Json& out, const OSStatus& v) {
  PutOmitEmpty(out, "booted", v.Booted);
  PutOmitEmpty(out, "staged", v.Staged);
  PutOmitEmpty(out, "rollback", v.Rollback);
  PutOmitEmpty(out, "update_available", v.UpdateAvailable);
  PutOmitEmpty(out, "available_version", v.AvailableVersion);
}

Status FromJson(const Json& in, OSStatus& v) {
  return MemberReader(in)("booted", v.Booted)("staged", v.Staged)("rollback", v.Rollback)(
             "update_available", v.UpdateAvailable)("available_version", v.AvailableVersion)
      .Done();
}

std::string imageBase(std::string_view ref) {
  if (const auto at = ref.find('@'); at != std::string_view::npos) ref = ref.substr(0, at);
  const auto colon = ref.rfind(':');
  const auto slash = ref.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref = ref.substr(0, colon);
  }
  return std::string(ref);
}

}  // namespace vendaro::api
