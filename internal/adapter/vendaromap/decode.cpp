#include "internal/adapter/vendaromap/decode.hpp"

#include <algorithm>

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

Result<Doc> parseApps(std::string_view text, std::initializer_list<std::string_view> keep,
                      const AppSink& on_app, std::optional<Error>& app_error) {
  using Event = Doc::parse_event_t;
  bool top_object = false, apps_object = false;
  std::string top_key, app_key;
  // Depths: the top-level object's members are at 1, the members of "apps" at 2.
  const Doc::parser_callback_t filter = [&](int depth, Event event, Doc& parsed) {
    if (depth == 0 && event == Event::object_start) top_object = true;
    if (!top_object || depth == 0) return true;
    if (depth == 1) {
      if (event == Event::key) {
        top_key = parsed.get<std::string>();
        return top_key == "apps" ||
               std::find(keep.begin(), keep.end(), std::string_view(top_key)) != keep.end();
      }
      if (top_key == "apps" && event == Event::object_start) apps_object = true;
      return true;
    }
    if (top_key != "apps" || depth > 2) return true;
    if (event == Event::key) {
      app_key = parsed.get<std::string>();
      return true;
    }
    if (event != Event::object_end && event != Event::array_end && event != Event::value)
      return true;
    if (apps_object && !app_error) {
      if (auto st = on_app(app_key, parsed); !st) app_error = st.error();
    }
    return false;
  };
  Doc j;
  try {
    j = Doc::parse(text, filter);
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
