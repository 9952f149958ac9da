// The JSON that brew prints for "info --json=v2" and "outdated --json=v2"; only the members
// read here are decoded, every other one is ignored.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/json.hpp"

namespace vendaro::brew {

// What brew prints for a query: the records of a few dozen formulae or casks, with some 16
// bytes of text or more to each value, or a list of names; its standard output is read within
// these bounds.
inline constexpr platform::JsonBounds kOutputBounds = platform::BoundsOfText(16 << 20, 20000);

struct formulaVersions {
  std::string stable;  // "stable"
};

struct formulaInfo {
  std::string name;          // "name"
  std::string desc;          // "desc"
  std::string homepage;      // "homepage"
  std::string license;       // "license"
  formulaVersions versions;  // "versions"
};

struct caskInfo {
  std::string token;              // "token"
  std::vector<std::string> name;  // "name"
  std::string desc;               // "desc"
  std::string homepage;           // "homepage"
  std::string version;            // "version"
};

// "info --json=v2" as read for details.
struct infoDoc {
  std::vector<formulaInfo> formulae;  // "formulae"
  std::vector<caskInfo> casks;        // "casks"
};

// "info --json=v2" as read for enriching cask hits: the formulae are not looked at.
struct caskInfoDoc {
  std::vector<caskInfo> casks;  // "casks"
};

struct outdatedFormula {
  std::string name;                             // "name"
  std::vector<std::string> installed_versions;  // "installed_versions"
  std::string current_version;                  // "current_version"
};

// "outdated --json=v2"; its casks are not read.
struct outdatedDoc {
  std::vector<outdatedFormula> formulae;  // "formulae"
};

platform::Status FromJson(const platform::Json& in, formulaVersions& v);
platform::Status FromJson(const platform::Json& in, formulaInfo& v);
platform::Status FromJson(const platform::Json& in, caskInfo& v);
platform::Status FromJson(const platform::Json& in, infoDoc& v);
platform::Status FromJson(const platform::Json& in, caskInfoDoc& v);
platform::Status FromJson(const platform::Json& in, outdatedFormula& v);
platform::Status FromJson(const platform::Json& in, outdatedDoc& v);

}  // namespace vendaro::brew
