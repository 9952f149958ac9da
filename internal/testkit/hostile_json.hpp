// JSON texts a hostile party sends: nesting far past any reader's bound, and long lists of
// empty items. Header only, so that any module's tests can use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vendaro::testkit {

// s, n times.
inline std::string Repeated(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// depth nested arrays: "[[[...]]]".
inline std::string DeepArrays(size_t depth = 200000) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A list of n empty objects: "[{},{},...]".
inline std::string EmptyObjects(size_t n) {
  if (n == 0) return "[]";
  return "[" + Repeated("{},", n - 1) + "{}]";
}

// A list of lists of per_list empty objects, about bytes long in all: each list short, but
// values by the million in all, every one a node of the tree however short its text.
inline std::string ShortLists(size_t bytes, size_t per_list = 1000) {
  const std::string list = EmptyObjects(per_list);
  const size_t lists = bytes / (list.size() + 1);
  if (lists == 0) return "[]";
  return "[" + Repeated(list + ",", lists - 1) + list + "]";
}

}  // namespace vendaro::testkit
