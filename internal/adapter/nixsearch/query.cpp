/*
 * Builds the JSON request body of a package search. It is a bool query that keeps only documents
 * of type package. Each document is scored by the better of a cross-field text match over weighted
 * package fields and a case-insensitive wildcard on the attribute name, and results sort by score,
 * then by name. The object is dumped on one line and passed through escapeHTMLChars.
 */
#include "internal/adapter/nixsearch/query.hpp"

#include <nlohmann/json.hpp>

#include "internal/platform/strings.hpp"

namespace vendaro::nixsearch {

namespace {

// nlohmann::json keeps object members sorted by key.
using SortedJson = nlohmann::json;

// Fields of the text match, pushed in this order; the number after ^ is that field's boost, and
// each .* entry covers the field's subfields.
const char* const kFields[] = {
    "package_attr_name^9",       "package_attr_name.*^5.4",
    "package_programs^9",        "package_programs.*^5.4",
    "package_pname^6",           "package_pname.*^3.6",
    "package_description^1.3",   "package_description.*^0.78",
    "package_longDescription^1", "package_longDescription.*^0.6",
};

// "<", ">" and "&" stand only inside texts in JSON, so escaping them everywhere is safe.
std::string escapeHTMLChars(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string buildQueryBody(std::string_view query, int size) {
  // Both clauses use the trimmed text: for "  Ripgrep " the match gets "Ripgrep" and the wildcard
  // "*ripgrep*".
  const std::string q(platform::TrimSpace(query));

  SortedJson multi_match = {
      {"analyzer", "whitespace"},
      {"auto_generate_synonyms_phrase_query", false},
      {"fields", SortedJson::array()},
      {"operator", "and"},
      {"query", q},
      {"type", "cross_fields"},
  };
  for (const char* f : kFields) multi_match["fields"].push_back(f);

  SortedJson wildcard = {
      {"package_attr_name",
       {{"case_insensitive", true}, {"value", "*" + platform::ToLower(q) + "*"}}},
  };

  SortedJson body = {
      {"from", 0},
      {"query",
       {{"bool",
         {{"filter", SortedJson::array({{{"term", {{"type", {{"value", "package"}}}}}}})},
          {"must", SortedJson::array({{{"dis_max",
                                        {{"queries", SortedJson::array({
                                                         {{"multi_match", multi_match}},
                                                         {{"wildcard", wildcard}},
                                                     })},
                                         {"tie_breaker", 0.7}}}}})}}}}},
      {"size", size},
      {"sort", SortedJson::array({{{"_score", "desc"}}, {{"package_attr_name", "asc"}}})},
  };
  // Indent -1 gives a single line, and ensure_ascii false keeps non-ASCII text as UTF-8. The
  // replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return escapeHTMLChars(body.dump(-1, ' ', false, SortedJson::error_handler_t::replace)) + "\n";
}

}  // namespace vendaro::nixsearch
