// A record's JSON members listed once: key, data member and whether the member is left out
// when empty. The one list writes the record (WriteFields) and reads it (ReadFields).
//
//   constexpr auto kFields = Fields(Always("id", &R::ID), OmitEmpty("size", &R::Size));
//   void WriteJson(JsonWriter& w, const R& v) { WriteFields(w, v, kFields); }
//   Status FromJson(const Json& in, R& v) { return ReadFields(in, v, kFields); }
//
// A record embedded at the top level of another puts its list first in the other's:
// Fields(kBaseFields, Always("extra", &Derived::Extra)).
#pragma once

#include <string_view>
#include <tuple>
#include <utility>

#include "internal/platform/json.hpp"
#include "internal/platform/json_writer.hpp"

namespace vendaro::platform {

enum class Omit { kNever, kWhenEmpty };

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Omit omit;
  // The member's value form when it is not its type's own; null for the type's own.
  void (*write)(JsonWriter&, const T&);
};

namespace detail {

// Keys are written without escaping, so a key holding anything else does not compile.
consteval std::string_view PlainKey(const char* key) {
  std::string_view k(key);
  if (k.empty()) throw "empty JSON key";
  for (char c : k) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) throw "JSON key needs escaping";
  }
  return k;
}

template <class R, class T>
constexpr std::tuple<Field<R, T>> Parts(const Field<R, T>& f) {
  return {f};
}
template <class... F>
constexpr std::tuple<F...> Parts(const std::tuple<F...>& list) {
  return list;
}

template <class V, class R, class T>
void WriteField(JsonWriter& w, const V& v, const Field<R, T>& f, bool& first) {
  const T& value = static_cast<const R&>(v).*f.member;
  if constexpr (requires { IsEmptyValue(value); }) {
    if (f.omit == Omit::kWhenEmpty && IsEmptyValue(value)) return;
  }
  if (!first) w.Punct(',');
  first = false;
  w.Key(f.key);
  f.write ? f.write(w, value) : WriteValue(w, value);
}

}  // namespace detail

// Always written.
template <class R, class T>
consteval Field<R, T> Always(const char* key, T R::*member,
                             void (*write)(JsonWriter&, const T&) = nullptr) {
  return {detail::PlainKey(key), member, Omit::kNever, write};
}

// Left out when empty: "", 0, false, an absent value, a list or map without elements.
template <class R, class T>
requires requires(const T& v) { IsEmptyValue(v); }
consteval Field<R, T> OmitEmpty(const char* key, T R::*member) {
  return {detail::PlainKey(key), member, Omit::kWhenEmpty, nullptr};
}

// The members in their fixed order; a member list among the parts stands for its members.
template <class... P>
constexpr auto Fields(const P&... parts) {
  return std::tuple_cat(detail::Parts(parts)...);
}

template <class V, class... F>
void WriteFields(JsonWriter& w, const V& v, const std::tuple<F...>& fields) {
  w.Punct('{');
  bool first = true;
  std::apply([&](const F&... f) { (detail::WriteField(w, v, f, first), ...); }, fields);
  w.Punct('}');
}

// Reads the members present in the object, in list order, stopping at the first failure;
// missing keys leave their members as they are.
template <class V, class... F>
Status ReadFields(const Json& in, V& v, const std::tuple<F...>& fields) {
  Status st;
  std::apply([&](const F&... f) { ((st = st ? Get(in, f.key.data(), v.*f.member) : st), ...); },
             fields);
  return st;
}

}  // namespace vendaro::platform
