/*
 * Decodes the snapd reply records from JSON and encodes the action body, with one overload per
 * record type. Each decoder chains one MemberReader call per JSON key and returns whatever Done
 * reports. The snapInfo decoder names the nested publisher, media, links, apps and categories keys
 * alongside the scalar ones. The envelope is read in two stages: its fixed fields here, and its
 * result kept as raw JSON so the caller can decode it into the type it expects.
 */
#include "internal/adapter/snap/records.hpp"

#include "pkg/vendaroapi/json_members.hpp"

namespace vendaro::snap {

using api::MemberReader;
using platform::Json;
using platform::Status;

Status FromJson(const Json& in, envelope& v) {
  // "result" is left out of the chain because it must stay undecoded JSON.
  if (auto st =
          MemberReader(in)("type", v.type)("status-code", v.status_code)("change", v.change).Done();
      !st) {
    return st;
  }
  // Kept as it came (null included); only a missing key leaves it absent.
  if (auto it = in.find("result"); it != in.end()) v.result = *it;
  return platform::Ok();
}

Status FromJson(const Json& in, apiError& v) {
  return MemberReader(in)("message", v.message)("kind", v.kind).Done();
}

Status FromJson(const Json& in, taskProgress& v) {
  return MemberReader(in)("label", v.label)("done", v.done)("total", v.total).Done();
}

Status FromJson(const Json& in, task& v) {
  return MemberReader(in)("summary", v.summary)("status", v.status)("progress", v.progress).Done();
}

Status FromJson(const Json& in, change& v) {
  return MemberReader(in)("id", v.id)("summary", v.summary)("status", v.status)("err", v.err)(
             "tasks", v.tasks)
      .Done();
}

Status FromJson(const Json& in, publisher& v) {
  return MemberReader(in)("username", v.username)("display-name", v.display_name)("validation",
                                                                                  v.validation)
      .Done();
}

Status FromJson(const Json& in, media& v) {
  return MemberReader(in)("type", v.type)("url", v.url).Done();
}

Status FromJson(const Json& in, app& v) {
  return MemberReader(in)("name", v.name)("desktop-file", v.desktop_file)("daemon", v.daemon)
      .Done();
}

Status FromJson(const Json& in, category& v) { return MemberReader(in)("name", v.name).Done(); }

// Because publisher is an optional, a null or missing "publisher" leaves it empty, as the sparse
// test row with "publisher":null expects.
Status FromJson(const Json& in, snapInfo& v) {
  return MemberReader(in)("name", v.name)("title", v.title)("summary", v.summary)(
             "description", v.description)("version", v.version)("revision", v.revision)(
             "type", v.type)("status", v.status)("license", v.license)("website", v.website)(
             "icon", v.icon)("download-size", v.download_size)("installed-size", v.installed_size)(
             "install-date", v.install_date)("publisher", v.publisher)("media", v.media)(
             "links", v.links)("apps", v.apps)("categories", v.categories)
      .Done();
}

Status FromJson(const Json& in, systemInfo& v) {
  return MemberReader(in)("version", v.version).Done();
}

Status FromJson(const Json& in, systemConf& v) {
  return MemberReader(in)("seed.loaded", v.seed_loaded).Done();
}

void ToJson(Json& out, const snapAction& v) {
  platform::Put(out, "action", v.action);
  // Under the omit-empty rule, a false classic and an empty revision are left out, so a plain
  // install body carries only "action".
  platform::PutOmitEmpty(out, "classic", v.classic);
  platform::PutOmitEmpty(out, "revision", v.revision);
}

}  // namespace vendaro::snap
