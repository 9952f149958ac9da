#include "pkg/vendaroapi/appimage_settings.hpp"

#include "pkg/vendaroapi/json_members.hpp"

namespace vendaro::api {

void ToJson(platform::Json& out, const AppImageSettings& v) {
  platform::PutOmitEmpty(out, "storage_dir", v.StorageDir);
  platform::PutOmitEmpty(out, "versions_kept", v.VersionsKept);
  platform::PutOmitEmpty(out, "conflict", v.Conflict);
}

platform::Status FromJson(const platform::Json& in, AppImageSettings& v) {
  return MemberReader(in)("storage_dir", v.StorageDir)("versions_kept", v.VersionsKept)("conflict",
                                                                                        v.Conflict)
      .Done();
}

}  // namespace vendaro::api
