// Documents of the NixOS package-search service and their conversion into search results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::nixsearch {

struct docLicense {
  std::string ShortName;  // "shortName"
  std::string FullName;   // "fullName"
  std::string SpdxID;     // "spdxId"
};

struct docMaintainer {
  std::string Name;   // "name"
  std::string Email;  // "email"
};

// One package as the service indexes it.
struct packageDoc {
  std::string AttrName;                    // "package_attr_name"
  std::string Pname;                       // "package_pname"
  std::string Pversion;                    // "package_pversion"
  std::string Description;                 // "package_description"
  std::string LongDescription;             // "package_longDescription" (rendered HTML)
  std::vector<std::string> Homepage;       // "package_homepage"
  std::vector<docLicense> License;         // "package_license"
  std::vector<docMaintainer> Maintainers;  // "package_maintainers"
  std::string Position;                    // "package_position"
  std::string System;                      // "package_system"
  std::vector<std::string> Programs;       // "package_programs"
};

platform::Status FromJson(const platform::Json& in, docLicense& v);
platform::Status FromJson(const platform::Json& in, docMaintainer& v);
platform::Status FromJson(const platform::Json& in, packageDoc& v);

// An answer of at most 50 hits is a few hundred KiB, with some 16 bytes of text or more to
// each value; its hits are decoded one at a time.
inline constexpr platform::JsonBounds kAnswerBounds = platform::BoundsOfText(8 << 20, 10000);

// The package documents of a search answer ("hits" -> "hits" -> "_source"), in order.
platform::Result<std::vector<packageDoc>> decodeSearchResponse(std::string_view body);

// Search results of backend "nix" from the documents; documents without an attribute name
// are left out.
std::vector<api::SearchResult> toSearchResults(const std::vector<packageDoc>& docs);

// Plain text of a long description as the service renders it: list items on lines of their
// own behind a bullet, paragraph ends as line feeds, tags dropped, blank lines removed.
std::string cleanRenderedHTML(std::string_view html);
// The non-empty pieces between empty lines.
std::vector<std::string> paragraphsFromText(std::string_view text);
// Short name, else SPDX id, else full name of each licence, joined with ", ".
std::string joinLicenses(const std::vector<docLicense>& licenses);
// Developer and paragraphs; absent when both are empty.
std::optional<api::AppStream> buildAppStream(const packageDoc& doc, const std::string& cleaned);

}  // namespace vendaro::nixsearch
