/*
 * Maps Operation to and from JSON through one field table, so both directions use the same keys;
 * progress gets its own writer.
 */
#include "pkg/vendaroapi/operation.hpp"

#include <cmath>
#include <cstdint>

#include "internal/platform/json_fields.hpp"

namespace vendaro::api {

using platform::Always;
using platform::Fields;
using platform::Json;
using platform::JsonWriter;
using platform::OmitEmpty;
using platform::Status;

namespace {

// A whole fraction is written without ".0" (0 and 1, not 0.0 and 1.0).
void WriteFraction(JsonWriter& w, const double& v) {
  // The 1e15 bound keeps the cast to int64_t in range and exact. So 1.0 is written as 1, while
  // 0.5, infinities and NaN go through Double.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Double(v);
  }
}

// Status and error are left out when empty; every other key, progress included, is always written.
constexpr auto kOperation =
    Fields(Always("id", &Operation::ID), Always("type", &Operation::Type),
           Always("package_id", &Operation::PackageID), Always("backend", &Operation::Backend),
           Always("scope", &Operation::Scope), Always("state", &Operation::State),
           Always("progress", &Operation::Progress, &WriteFraction),
           OmitEmpty("status", &Operation::Status), OmitEmpty("error", &Operation::Error));

}  // namespace

void WriteJson(JsonWriter& w, const Operation& v) { platform::WriteFields(w, v, kOperation); }
Status FromJson(const Json& in, Operation& v) { return platform::ReadFields(in, v, kOperation); }

}  // namespace vendaro::api
