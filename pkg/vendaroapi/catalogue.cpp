#include "pkg/vendaroapi/catalogue.hpp"

#include "pkg/vendaroapi/json_members.hpp"

namespace vendaro::api {

using platform::Json;
using platform::Put;
using platform::PutOmitEmpty;
using platform::Status;

void ToJson(Json& out, const AddonSummary& v) {
  Put(out, "id", v.ID);
  Put(out, "name", v.Name);
  PutOmitEmpty(out, "summary", v.Summary);
  PutOmitEmpty(out, "description", v.Description);
  PutOmitEmpty(out, "version", v.Version);
  Put(out, "installed", v.Installed);
  PutOmitEmpty(out, "icon_url", v.IconURL);
  PutOmitEmpty(out, "icon_urls", v.IconURLs);
  PutOmitEmpty(out, "size", v.Size);
  PutOmitEmpty(out, "homepage", v.Homepage);
  PutOmitEmpty(out, "license", v.License);
}

Status FromJson(const Json& in, AddonSummary& v) {
  return MemberReader(in)("id", v.ID)("name", v.Name)("summary", v.Summary)(
             "description", v.Description)("version", v.Version)("installed", v.Installed)(
             "icon_url", v.IconURL)("icon_urls", v.IconURLs)("size", v.Size)(
             "homepage", v.Homepage)("license", v.License)
      .Done();
}

void ToJson(Json& out, const UpdateInfo& v) {
  Put(out, "package_id", v.PackageID);
  Put(out, "name", v.Name);
  Put(out, "backend", v.Backend);
  Put(out, "scope", v.Scope);
  Put(out, "current_version", v.CurrentVersion);
  Put(out, "new_version", v.NewVersion);
  PutOmitEmpty(out, "download_size", v.DownloadSize);
}

Status FromJson(const Json& in, UpdateInfo& v) {
  return MemberReader(in)("package_id", v.PackageID)("name", v.Name)("backend", v.Backend)(
             "scope", v.Scope)("current_version", v.CurrentVersion)("new_version", v.NewVersion)(
             "download_size", v.DownloadSize)
      .Done();
}

void ToJson(Json& out, const Repository& v) {
  Put(out, "id", v.ID);
  Put(out, "name", v.Name);
  Put(out, "url", v.URL);
  Put(out, "backend", v.Backend);
  Put(out, "scope", v.Scope);
  Put(out, "enabled", v.Enabled);
}

Status FromJson(const Json& in, Repository& v) {
  return MemberReader(in)("id", v.ID)("name", v.Name)("url", v.URL)("backend", v.Backend)(
             "scope", v.Scope)("enabled", v.Enabled)
      .Done();
}

void ToJson(Json& out, const BackendInfo& v) {
  Put(out, "backend", v.Backend);
  Put(out, "available", v.Available);
  PutOmitEmpty(out, "version", v.Version);
  Put(out, "scope", v.Scope);
  PutOmitEmpty(out, "disabled", v.Disabled);
}

Status FromJson(const Json& in, BackendInfo& v) {
  return MemberReader(in)("backend", v.Backend)("available", v.Available)("version", v.Version)(
             "scope", v.Scope)("disabled", v.Disabled)
      .Done();
}

void ToJson(Json& out, const CategoryCount& v) {
  Put(out, "name", v.Name);
  Put(out, "count", v.Count);
  PutOmitEmpty(out, "apps", v.Apps);
}

Status FromJson(const Json& in, CategoryCount& v) {
  return MemberReader(in)("name", v.Name)("count", v.Count)("apps", v.Apps).Done();
}

void ToJson(Json& out, const AppImageVersion& v) {
  Put(out, "name", v.Name);
  Put(out, "version", v.Version);
  Put(out, "path", v.Path);
  Put(out, "size", v.Size);
  Put(out, "archived_at", v.ArchivedAt);
}

Status FromJson(const Json& in, AppImageVersion& v) {
  return MemberReader(in)("name", v.Name)("version", v.Version)("path", v.Path)("size", v.Size)(
             "archived_at", v.ArchivedAt)
      .Done();
}

void ToJson(Json& out, const EntryDuplicate& v) {
  Put(out, "id", v.ID);
  Put(out, "winner", v.Winner);
  Put(out, "loser", v.Loser);
  Put(out, "loser_id", v.LoserID);
}

Status FromJson(const Json& in, EntryDuplicate& v) {
  return MemberReader(in)("id", v.ID)("winner", v.Winner)("loser", v.Loser)("loser_id", v.LoserID)
      .Done();
}

}  // namespace vendaro::api
