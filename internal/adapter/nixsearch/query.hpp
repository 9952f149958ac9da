// The request body of a package search.
#pragma once

#include <string>
#include <string_view>

namespace vendaro::nixsearch {

// One JSON object and a line feed: object keys in ascending order, "<", ">" and "&" inside
// texts written as \u003c, \u003e and \u0026. The query is trimmed first; size is used as
// given.
std::string buildQueryBody(std::string_view query, int size);

}  // namespace vendaro::nixsearch
