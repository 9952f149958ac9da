#include "pkg/vendaroapi/operation.hpp"

#include <cmath>
#include <cstdint>

#include "pkg/vendaroapi/json_members.hpp"

namespace vendaro::api {

using platform::Json;
using platform::Put;
using platform::PutOmitEmpty;
using platform::Status;

namespace {

// A whole fraction is written without ".0" (0 and 1, not 0.0 and 1.0).
Json Number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

}  // namespace

void ToJson(Json& out, const Operation& v) {
  Put(out, "id", v.ID);
  Put(out, "type", v.Type);
  Put(out, "package_id", v.PackageID);
  Put(out, "backend", v.Backend);
  Put(out, "scope", v.Scope);
  Put(out, "state", v.State);
  out["progress"] = Number(v.Progress);
  PutOmitEmpty(out, "status", v.Status);
  PutOmitEmpty(out, "error", v.Error);
}

Status FromJson(const Json& in, Operation& v) {
  return MemberReader(in)("id", v.ID)("type", v.Type)("package_id", v.PackageID)(
             "backend", v.Backend)("scope", v.Scope)("state", v.State)("progress", v.Progress)(
             "status", v.Status)("error", v.Error)
      .Done();
}

}  // namespace vendaro::api
