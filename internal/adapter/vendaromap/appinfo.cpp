// The appinfo document ("appinfo.json.gz"): "schema", "generated", "locale" and "apps",
// catalog id -> "name", "summary", "homepage", "icon".
#include "internal/adapter/vendaromap/decode.hpp"
#include "internal/adapter/vendaromap/schema.hpp"

namespace vendaro::vendaromap {

using platform::Fail;
using platform::Status;

namespace {

// requireObject lets an entry be an object or null; any other type fails with a type error naming
// "apps".
Status decodeAppinfoEntry(const Doc& in, port::AppInfo& info) {
  if (auto st = requireObject(in, "apps"); !st) return st;
  if (auto st = platform::Get(in, "name", info.Name); !st) return st;
  if (auto st = platform::Get(in, "summary", info.Summary); !st) return st;
  if (auto st = platform::Get(in, "homepage", info.Homepage); !st) return st;
  return platform::Get(in, "icon", info.IconURL);
}

}  // namespace

platform::Result<appinfoIndex> parseAppinfo(std::string_view bytes) {
  auto wrap = [](const platform::Error& err) { return Fail(platform::Wrap("parse appinfo", err)); };
  appinfoIndex info;
  // Holds the first failure of the per-entry callback, which ends the calls; it is checked only
  // after the top-level members, the schema and the type of "apps", so those errors are reported
  // first.
  std::optional<platform::Error> app_error;
  auto doc = parseApps(
      bytes, {"schema", "generated", "locale"},
      [&](const std::string& id, const Doc& value) -> Status {
        port::AppInfo app;
        if (auto st = decodeAppinfoEntry(value, app); !st) return st;
        // A duplicate catalog id keeps the entry parsed last.
        info.apps.insert_or_assign(id, std::move(app));
        return {};
      },
      app_error);
  if (!doc) return wrap(doc.error());
  int64_t schema = 0;
  std::string locale;
  if (auto st = platform::Get(*doc, "schema", schema); !st) return wrap(st.error());
  if (auto st = platform::Get(*doc, "generated", info.generated); !st) return wrap(st.error());
  if (auto st = platform::Get(*doc, "locale", locale); !st) return wrap(st.error());
  // Compared only after all three members decode, so a wrongly typed member fails before a schema
  // mismatch.
  if (schema != kSchema) {
    return Fail(platform::Errorf("appinfo schema {}, want {}", schema, kSchema));
  }
  // The entries are already gone from the tree, but a present "apps" of the wrong type still shows
  // up here.
  if (auto st = requireObjectMember(*doc, "apps"); !st) return wrap(st.error());
  if (app_error) return wrap(*app_error);
  return info;
}

}  // namespace vendaro::vendaromap
