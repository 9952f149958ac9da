/*
 * Fills the structs for brew's JSON output from a parsed document, one FromJson per record type,
 * each reading the members it names with Get.
 */
#include "internal/adapter/brew/info_json.hpp"

namespace vendaro::brew {

using platform::Get;
using platform::Json;
using platform::Status;

// Of the versions record, only the stable version is kept.
Status FromJson(const Json& in, formulaVersions& v) { return Get(in, "stable", v.stable); }

// Members are read in order, and the first failing Get ends the read with its status; the later
// members are left as they were.
Status FromJson(const Json& in, formulaInfo& v) {
  if (auto st = Get(in, "name", v.name); !st) return st;
  if (auto st = Get(in, "desc", v.desc); !st) return st;
  if (auto st = Get(in, "homepage", v.homepage); !st) return st;
  if (auto st = Get(in, "license", v.license); !st) return st;
  return Get(in, "versions", v.versions);
}

Status FromJson(const Json& in, caskInfo& v) {
  if (auto st = Get(in, "token", v.token); !st) return st;
  if (auto st = Get(in, "name", v.name); !st) return st;
  if (auto st = Get(in, "desc", v.desc); !st) return st;
  if (auto st = Get(in, "homepage", v.homepage); !st) return st;
  return Get(in, "version", v.version);
}

// A failure in the formulae list returns before the casks are read.
Status FromJson(const Json& in, infoDoc& v) {
  if (auto st = Get(in, "formulae", v.formulae); !st) return st;
  return Get(in, "casks", v.casks);
}

Status FromJson(const Json& in, caskInfoDoc& v) { return Get(in, "casks", v.casks); }

Status FromJson(const Json& in, outdatedFormula& v) {
  if (auto st = Get(in, "name", v.name); !st) return st;
  if (auto st = Get(in, "installed_versions", v.installed_versions); !st) return st;
  return Get(in, "current_version", v.current_version);
}

Status FromJson(const Json& in, outdatedDoc& v) { return Get(in, "formulae", v.formulae); }

}  // namespace vendaro::brew
