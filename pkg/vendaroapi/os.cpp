/*
 * Holds the JSON field tables for OS deployments and status, with codecs that read and write
 * through them. It also holds imageBase, which trims an image reference down to its repository.
 */
#include "pkg/vendaroapi/os.hpp"

#include "internal/platform/json_fields.hpp"

namespace vendaro::api {

using platform::Always;
using platform::Fields;
using platform::Json;
using platform::JsonWriter;
using platform::OmitEmpty;
using platform::ReadFields;
using platform::Status;
using platform::WriteFields;

namespace {

constexpr auto kOSDeployment = Fields(
    Always("image", &OSDeployment::Image), OmitEmpty("version", &OSDeployment::Version),
    OmitEmpty("digest", &OSDeployment::Digest), OmitEmpty("timestamp", &OSDeployment::Timestamp),
    OmitEmpty("booted", &OSDeployment::Booted), OmitEmpty("pinned", &OSDeployment::Pinned));

// Every status member may be left out of the JSON; a deployment that is present always carries its
// image key.
constexpr auto kOSStatus =
    Fields(OmitEmpty("booted", &OSStatus::Booted), OmitEmpty("staged", &OSStatus::Staged),
           OmitEmpty("rollback", &OSStatus::Rollback),
           OmitEmpty("update_available", &OSStatus::UpdateAvailable),
           OmitEmpty("available_version", &OSStatus::AvailableVersion));

}  // namespace

std::string imageBase(std::string_view ref) {
  // The digest is removed first, since its "sha256:" part holds a colon that would otherwise be
  // taken for a tag.
  if (const auto at = ref.find('@'); at != std::string_view::npos) ref = ref.substr(0, at);
  const auto colon = ref.rfind(':');
  const auto slash = ref.rfind('/');
  // A colon before the last slash belongs to a registry port: "registry:5000/image" stays whole,
  // while "registry:5000/image:beta" loses ":beta".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref = ref.substr(0, colon);
  }
  return std::string(ref);
}

void WriteJson(JsonWriter& w, const OSDeployment& v) { WriteFields(w, v, kOSDeployment); }
Status FromJson(const Json& in, OSDeployment& v) { return ReadFields(in, v, kOSDeployment); }

void WriteJson(JsonWriter& w, const OSStatus& v) { WriteFields(w, v, kOSStatus); }
Status FromJson(const Json& in, OSStatus& v) { return ReadFields(in, v, kOSStatus); }

}  // namespace vendaro::api
