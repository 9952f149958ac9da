/*
 * Wraps the streaming JSON reader for the catalog documents: parseApps checks the top level, and
 * the two require functions reject members that should be objects.
 */
#include "internal/adapter/vendaromap/decode.hpp"

namespace vendaro::vendaromap {

platform::Result<Doc> parseApps(std::string_view text, std::initializer_list<std::string_view> keep,
                                const platform::JsonItemSink& on_app,
                                std::optional<platform::Error>& app_error) {
  auto j = platform::ParseJsonItems(text, kDocumentBounds, {"apps"}, keep, on_app, app_error);
  if (!j) return platform::Fail(j.error());
  // A null top level passes, so every member then reads as absent.
  if (!j->is_object() && !j->is_null()) {
    return platform::Fail(platform::JsonTypeError(*j, "", "object"));
  }
  return j;
}

platform::Status requireObject(const Doc& j, const char* key) {
  if (j.is_object() || j.is_null()) return platform::Ok();
  return platform::Fail(platform::JsonTypeError(j, key, "object"));
}

platform::Status requireObjectMember(const Doc& obj, const char* key) {
  // A non-object obj or a missing key passes; only a present member that is neither object nor
  // null fails.
  if (!obj.is_object()) return platform::Ok();
  auto it = obj.find(key);
  return it == obj.end() ? platform::Ok() : requireObject(*it, key);
}

}  // namespace vendaro::vendaromap
