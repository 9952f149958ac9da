/*
 * Loads AppImage settings from fixed defaults. LayFiles hands each configuration file in turn to
 * mergeAppImageFile, which overwrites only the keys that are present and usable.
 */
#include "internal/adapter/config/appimage.hpp"

#include <optional>

#include "internal/adapter/config/toml_file.hpp"

namespace vendaro::config {

using platform::Fail;
using platform::Ok;
using platform::Status;

Status mergeAppImageFile(const std::string& path, api::AppImageSettings& record) {
  auto doc = ReadTomlFile(path, "parse");
  // A missing file is not an error; any other read or parse failure is returned as it is.
  if (!doc) return platform::IsNotExist(doc.error()) ? Ok() : Fail(doc.error());
  std::optional<std::string> storage_dir, conflict;
  std::optional<int64_t> versions_kept;
  Status st = doc->Get({"storage_dir"}, storage_dir);
  if (st) st = doc->Get({"versions_kept"}, versions_kept);
  if (st) st = doc->Get({"conflict"}, conflict);
  // All three keys are read before any of them is applied, so a type error in one leaves the
  // record untouched.
  if (!st) return Fail(platform::Wrap("parse " + path, st.error()));
  if (storage_dir && !storage_dir->empty()) record.StorageDir = *storage_dir;
  if (versions_kept && *versions_kept > 0) record.VersionsKept = *versions_kept;
  if (conflict && !conflict->empty()) record.Conflict = *conflict;
  return Ok();
}

Loaded<api::AppImageSettings> LoadAppImageSettings(const api::Scope& scope, const Dirs& dirs) {
  Loaded<api::AppImageSettings> out{{"", 2, api::kConflictError}, Ok()};
  out.status =
      LayFiles(scope, SystemAppImagePath(dirs), UserAppImagePath(dirs),
               [&](const std::string& path) { return mergeAppImageFile(path, out.value); });
  return out;
}

}  // namespace vendaro::config
