// JSON helpers: parsing, decoding onto an existing value, invalid UTF-8 replaced instead of
// thrown, and whole texts written by the streaming writer (json_writer.hpp). A record lists its
// members once (json_fields.hpp) and takes part by declaring, in its own namespace,
//   void WriteJson(JsonWriter& w, const R& r);        // members in their fixed order
//   Status FromJson(const Json& in, R& r);            // missing keys leave members as they are
//
// Trees (EncodeValue, Put, PutOmitEmpty, DumpJson) remain for JSON that is no record of ours:
// request bodies and ad-hoc objects. A type with
//   void ToJson(Json& out, const R& r);
// joins them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/json_writer.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::platform {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string DumpJson(const Json& j);
// Parses text; the error reads like "invalid character ..." with the position.
Result<Json> ParseJson(std::string_view text);

// The JSON type name used in error texts ("string", "number", "object", ...).
std::string_view JsonTypeName(const Json& j);
Error JsonTypeError(const Json& j, std::string_view key, std::string_view want);

// ---- encoding of values ----
inline Json EncodeValue(const std::string& v) { return v; }
inline Json EncodeValue(bool v) { return v; }
inline Json EncodeValue(int64_t v) { return v; }
inline Json EncodeValue(int v) { return v; }
inline Json EncodeValue(uint32_t v) { return v; }
inline Json EncodeValue(double v) { return v; }
inline Json EncodeValue(const Time& t) { return t.RFC3339(); }

template <class R>
requires requires(Json& j, const R& r) { ToJson(j, r); }
Json EncodeValue(const R& r) {
  Json j = Json::object();
  ToJson(j, r);
  return j;
}

template <class T>
Json EncodeValue(const std::vector<T>& list) {
  Json j = Json::array();
  for (const auto& v : list) j.push_back(EncodeValue(v));
  return j;
}

// A list that was never filled is null.
template <class T>
Json EncodeValue(const std::optional<std::vector<T>>& list) {
  return list ? EncodeValue(*list) : Json(nullptr);
}

// Integer keys as decimal text; keys in ascending order.
template <class V>
Json EncodeValue(const std::map<int64_t, V>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[std::to_string(k)] = EncodeValue(v);
  return j;
}

template <class V>
Json EncodeValue(const std::map<std::string, V>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = EncodeValue(v);
  return j;
}

template <class T>
Json EncodeValue(const std::optional<T>& v) {
  return v ? EncodeValue(*v) : Json(nullptr);
}

template <class T>
Json EncodeValue(const Boxed<T>& v) {
  return v ? EncodeValue(*v) : Json(nullptr);
}

// ---- emptiness for members omitted when empty ----
inline bool IsEmptyValue(const std::string& v) { return v.empty(); }
inline bool IsEmptyValue(bool v) { return !v; }
inline bool IsEmptyValue(int64_t v) { return v == 0; }
inline bool IsEmptyValue(int v) { return v == 0; }
inline bool IsEmptyValue(double v) { return v == 0; }
template <class T>
bool IsEmptyValue(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class V>
bool IsEmptyValue(const std::map<K, V>& v) {
  return v.empty();
}
template <class T>
bool IsEmptyValue(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool IsEmptyValue(const Boxed<T>& v) {
  return !v.has_value();
}

// Always written.
template <class T>
void Put(Json& obj, const char* key, const T& v) {
  obj[key] = EncodeValue(v);
}
// Left out when empty.
template <class T>
void PutOmitEmpty(Json& obj, const char* key, const T& v) {
  if (!IsEmptyValue(v)) obj[key] = EncodeValue(v);
}

// ---- decoding of values (null leaves the value as it is; a list from null is empty) ----
Status DecodeValue(const Json& j, std::string_view key, std::string& out);
Status DecodeValue(const Json& j, std::string_view key, bool& out);
Status DecodeValue(const Json& j, std::string_view key, int64_t& out);
Status DecodeValue(const Json& j, std::string_view key, int& out);
Status DecodeValue(const Json& j, std::string_view key, uint32_t& out);
Status DecodeValue(const Json& j, std::string_view key, double& out);
Status DecodeValue(const Json& j, std::string_view key, Time& out);

template <class R>
requires requires(const Json& j, R& r) { FromJson(j, r); }
Status DecodeValue(const Json& j, std::string_view key, R& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(JsonTypeError(j, key, "object"));
  return FromJson(j, out);
}

template <class T>
Status DecodeValue(const Json& j, std::string_view key, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_array()) return Fail(JsonTypeError(j, key, "array"));
  std::vector<T> list;
  list.reserve(j.size());
  for (const auto& item : j) {
    T v{};
    if (auto st = DecodeValue(item, key, v); !st) return st;
    list.push_back(std::move(v));
  }
  out = std::move(list);
  return Ok();
}

template <class T>
Status DecodeValue(const Json& j, std::string_view key, std::optional<std::vector<T>>& out) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  std::vector<T> list;
  if (auto st = DecodeValue(j, key, list); !st) return st;
  out = std::move(list);
  return Ok();
}

Status DecodeIntKey(std::string_view text, std::string_view key, int64_t& out);
// Declared ahead so that an optional map finds them.
template <class V>
Status DecodeValue(const Json& j, std::string_view key, std::map<int64_t, V>& out);
template <class V>
Status DecodeValue(const Json& j, std::string_view key, std::map<std::string, V>& out);

template <class T>
Status DecodeValue(const Json& j, std::string_view key, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  T v = out.value_or(T{});
  if (auto st = DecodeValue(j, key, v); !st) return st;
  out = std::move(v);
  return Ok();
}

template <class T>
Status DecodeValue(const Json& j, std::string_view key, Boxed<T>& out) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  T v = out ? *out : T{};
  if (auto st = DecodeValue(j, key, v); !st) return st;
  out = std::move(v);
  return Ok();
}

template <class V>
Status DecodeValue(const Json& j, std::string_view key, std::map<int64_t, V>& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_object()) return Fail(JsonTypeError(j, key, "object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    int64_t k = 0;
    if (auto st = DecodeIntKey(it.key(), key, k); !st) return st;
    V v{};
    if (auto st = DecodeValue(it.value(), key, v); !st) return st;
    out[k] = std::move(v);
  }
  return Ok();
}

template <class V>
Status DecodeValue(const Json& j, std::string_view key, std::map<std::string, V>& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_object()) return Fail(JsonTypeError(j, key, "object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    V v{};
    if (auto st = DecodeValue(it.value(), key, v); !st) return st;
    out[it.key()] = std::move(v);
  }
  return Ok();
}

// Reads member key of obj into out when present; keys match exactly.
template <class T>
Status Get(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  return DecodeValue(*it, key, out);
}

// The whole text of a value, written straight into the string: the bytes
// DumpJson(EncodeValue(v)) would give, without building a tree.
template <class T>
std::string EncodeJson(const T& v) {
  std::string out;
  JsonWriter w(out);
  WriteValue(w, v);
  return out;
}

// Decodes text onto out (members missing from the text stay as they are).
template <class T>
Status DecodeJson(std::string_view text, T& out) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  return DecodeValue(*j, "", out);
}

}  // namespace vendaro::platform
