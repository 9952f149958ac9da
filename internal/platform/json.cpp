/*
 * Provides the out-of-line parts of the JSON helpers: compact dumping, JSON type names, error
 * texts that name the offending member, and decoding of scalar values and map keys. Each
 * DecodeValue here leaves out untouched when the value is null, and reports a type error through
 * JsonTypeError when the JSON kind does not match. Integer targets are range-checked before
 * narrowing.
 */
#include "internal/platform/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/platform/strings.hpp"

namespace vendaro::platform {

std::string DumpJson(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string_view JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error JsonTypeError(const Json& j, std::string_view key, std::string_view want) {
  // An empty key means the value is the whole document, so the message names no field.
  if (key.empty())
    return Errorf("json: cannot unmarshal {} into value of type {}", JsonTypeName(j), want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(j), GoQuote(key),
                want);
}

Status DecodeValue(const Json& j, std::string_view key, std::string& out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(JsonTypeError(j, key, "string"));
  out = ToValidUTF8(j.get_ref<const std::string&>());
  return Ok();
}

Status DecodeValue(const Json& j, std::string_view key, bool& out) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return Fail(JsonTypeError(j, key, "bool"));
  out = j.get<bool>();
  return Ok();
}

namespace {

template <class I>
Status DecodeInt(const Json& j, std::string_view key, I& out, std::string_view name) {
  if (j.is_null()) return Ok();
  // is_number_integer is also true for unsigned values, so they are excluded here and handled
  // below.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    const int64_t v = j.get<int64_t>();
    // The max comparison runs only for positive v, so the cast to uint64_t never sees a negative
    // number.
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (v > 0 &&
         static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
      return Fail(JsonTypeError(j, key, name));
    }
    out = static_cast<I>(v);
    return Ok();
  }
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return Fail(JsonTypeError(j, key, name));
    out = static_cast<I>(v);
    return Ok();
  }
  return Fail(JsonTypeError(j, key, name));
}

}  // namespace

Status DecodeValue(const Json& j, std::string_view key, int64_t& out) {
  return DecodeInt(j, key, out, "int64");
}
Status DecodeValue(const Json& j, std::string_view key, int& out) {
  return DecodeInt(j, key, out, "int");
}
Status DecodeValue(const Json& j, std::string_view key, uint32_t& out) {
  return DecodeInt(j, key, out, "uint32");
}

Status DecodeValue(const Json& j, std::string_view key, double& out) {
  if (j.is_null()) return Ok();
  // Integers are accepted too and converted to double.
  if (!j.is_number()) return Fail(JsonTypeError(j, key, "float64"));
  out = j.get<double>();
  return Ok();
}

Status DecodeValue(const Json& j, std::string_view key, Time& out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(JsonTypeError(j, key, "time"));
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Status DecodeIntKey(std::string_view text, std::string_view key, int64_t& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // The whole text must be a decimal int64: "12a", an empty text and out-of-range values fail, and
  // so does "+1", which from_chars rejects.
  if (ec != std::errc() || ptr != end || text.empty()) {
    return Fail(Errorf("json: cannot unmarshal number {} into map key of field {}", GoQuote(text),
                       GoQuote(key)));
  }
  return Ok();
}

}  // namespace vendaro::platform
