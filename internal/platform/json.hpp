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
#include <functional>
#include <initializer_list>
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

// ---- reading outside text (json_read.cpp) ----
// Every text is scanned before any tree is built: it is refused when it is longer than
// max_bytes, nests arrays and objects deeper than kMaxJsonDepth, holds an array or object
// of more than max_items elements, or, when max_values is set, more than max_values arrays,
// objects and elements in all. Every tree read from outside is thus at most kMaxJsonDepth
// deep, so copying or writing it never recurses deeper. A value costs the tree some 50 bytes
// however short its text ("{}," is three), so max_values bounds the whole tree where
// max_bytes alone would let it grow to many times the text.
inline constexpr size_t kMaxJsonDepth = 256;
struct JsonBounds {
  size_t max_bytes = 64 << 20;
  size_t max_items = 1 << 20;
  size_t max_values = 0;  // 0: no bound of its own
};
// Bounds for a source whose values carry some 16 bytes of text or more each: max_values
// follows from max_bytes.
constexpr JsonBounds BoundsOfText(size_t max_bytes, size_t max_items) {
  return {.max_bytes = max_bytes, .max_items = max_items, .max_values = max_bytes / 16};
}
const Error& ErrJsonTooDeep();       // "json: nested too deeply"
const Error& ErrJsonTooManyItems();  // "json: too many items"
const Error& ErrJsonTooLarge();      // "json: document too large"

// Checks text against bounds without building anything.
Status ScanJson(std::string_view text, const JsonBounds& bounds);
// Parses text; the error reads like "parse error ..." with the position, or is one of the
// bound errors above.
Result<Json> ParseJson(std::string_view text, const JsonBounds& bounds = {});

// Receives one element of a streamed list: its member name (empty in an array) and value.
using JsonItemSink = std::function<Status(const std::string& key, const Json& item)>;
// Parses text like ParseJson, but hands every element of the array or object reached from
// the top level through the member names of path (the top level itself for an empty path)
// to on_item as soon as it is parsed, and drops it; that container comes back empty. Of the
// top level's other members only those named in keep are built. The first failure of on_item
// ends the calls and is left in item_error, so that the caller can check the rest first.
Result<Json> ParseJsonItems(std::string_view text, const JsonBounds& bounds,
                            std::initializer_list<std::string_view> path,
                            std::initializer_list<std::string_view> keep,
                            const JsonItemSink& on_item, std::optional<Error>& item_error);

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
Status DecodeJson(std::string_view text, T& out, const JsonBounds& bounds = {}) {
  auto j = ParseJson(text, bounds);
  if (!j) return Fail(j.error());
  return DecodeValue(*j, "", out);
}

// Decodes a text that is a list (or null) item by item: no tree of the whole list is built.
template <class T>
Status DecodeJsonList(std::string_view text, std::vector<T>& out, const JsonBounds& bounds) {
  std::vector<T> list;
  std::optional<Error> bad;
  auto rest = ParseJsonItems(
      text, bounds, {}, {},
      [&](const std::string&, const Json& item) -> Status {
        T v{};
        if (auto st = DecodeValue(item, "", v); !st) return st;
        list.push_back(std::move(v));
        return Ok();
      },
      bad);
  if (!rest) return Fail(rest.error());
  if (!rest->is_null() && !rest->is_array()) return Fail(JsonTypeError(*rest, "", "array"));
  if (bad) return Fail(*bad);
  out = std::move(list);
  return Ok();
}

}  // namespace vendaro::platform
