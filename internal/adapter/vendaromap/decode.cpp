#include "internal/adapter/vendaromap/decode.hpp"

#include "internal/platform/strings.hpp"

namespace vendaro::vendaromap {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

std::string_view typeName(const Doc& j) {
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  return j.type_name();  // "null", "object", "array", "string"
}

Error typeError(const Doc& j, std::string_view key, std::string_view want) {
  if (key.empty()) {
    return platform::Errorf("json: cannot unmarshal {} into value of type {}", typeName(j), want);
  }
  return platform::Errorf("json: cannot unmarshal {} into field {} of type {}", typeName(j),
                          platform::GoQuote(key), want);
}

// The member, or nullptr when it is absent or null.
const Doc* member(const Doc& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status stringList(const Doc& j, std::string_view key, std::vector<std::string>& out) {
  if (!j.is_array()) return Fail(typeError(j, key, "array"));
  std::vector<std::string> list;
  list.reserve(j.size());
  for (const auto& item : j) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(typeError(item, key, "string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

}  // namespace

Result<Doc> parseDoc(std::string_view text) {
  Doc j;
  try {
    j = Doc::parse(text);
  } catch (const Doc::exception& e) {
    std::string what = e.what();
    const auto pos = what.find("parse error");
    return Fail(pos == std::string::npos ? what : what.substr(pos));
  }
  if (!j.is_object() && !j.is_null()) return Fail(typeError(j, "", "object"));
  return j;
}

Status getInt(const Doc& obj, const char* key, int64_t& out) {
  const Doc* j = member(obj, key);
  if (j == nullptr) return Ok();
  if (j->is_number_unsigned() && j->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(j->get<uint64_t>());
  } else if (j->is_number_integer() && !j->is_number_unsigned()) {
    out = j->get<int64_t>();
  } else {
    return Fail(typeError(*j, key, "int64"));
  }
  return Ok();
}

Status getBool(const Doc& obj, const char* key, bool& out) {
  const Doc* j = member(obj, key);
  if (j == nullptr) return Ok();
  if (!j->is_boolean()) return Fail(typeError(*j, key, "bool"));
  out = j->get<bool>();
  return Ok();
}

Status getString(const Doc& obj, const char* key, std::string& out) {
  const Doc* j = member(obj, key);
  if (j == nullptr) return Ok();
  if (!j->is_string()) return Fail(typeError(*j, key, "string"));
  out = j->get<std::string>();
  return Ok();
}

Status getStrings(const Doc& obj, const char* key, std::vector<std::string>& out) {
  const Doc* j = member(obj, key);
  if (j == nullptr) return Ok();
  return stringList(*j, key, out);
}

Status getRefLists(const Doc& obj, const char* key,
                   std::map<std::string, std::vector<std::string>>& out) {
  auto lists = getObject(obj, key);
  if (!lists) return Fail(lists.error());
  for (const auto& [name, refs] : (*lists)->items()) {
    std::vector<std::string> list;
    if (!refs.is_null()) {
      if (auto st = stringList(refs, key, list); !st) return st;
    }
    out[name] = std::move(list);
  }
  return Ok();
}

Status requireObject(const Doc& j, const char* key) {
  if (j.is_object() || j.is_null()) return Ok();
  return Fail(typeError(j, key, "object"));
}

Result<const Doc*> getObject(const Doc& obj, const char* key) {
  static const Doc kEmpty = Doc::object();
  const Doc* j = member(obj, key);
  if (j == nullptr) return &kEmpty;
  if (!j->is_object()) return Fail(typeError(*j, key, "object"));
  return j;
}

}  // namespace vendaro::vendaromap
