// The record of a tracked operation.
#pragma once

#include <string>

#include "internal/platform/json.hpp"
#include "internal/platform/json_writer.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::api {

struct Operation {
  std::string ID;         // "id": text form of a random version-4 UUID
  OperationType Type;     // "type"
  std::string PackageID;  // "package_id": for a batch the ids joined with ", "
  api::Backend Backend;   // "backend"
  api::Scope Scope;       // "scope"
  OperationState State;   // "state"
  double Progress = 0;    // "progress", always written: fraction from 0 to 1
  std::string Status;     // "status", left out when empty
  std::string Error;      // "error", left out when empty

  bool operator==(const Operation&) const = default;
};

void WriteJson(platform::JsonWriter& w, const Operation& v);
platform::Status FromJson(const platform::Json& in, Operation& v);

}  // namespace vendaro::api
