#include "internal/adapter/config/toml_file.hpp"

#include "internal/platform/fs/fs.hpp"

namespace vendaro::config {

namespace {
// A settings file is a few dozen lines.
constexpr std::size_t kSettingsFileLimit = 1 << 20;
}  // namespace

platform::Result<TomlDoc> ReadTomlFile(const std::string& path, std::string_view verb) {
  auto text = platform::fs::ReadFile(path, kSettingsFileLimit);
  if (!text) return platform::Fail(text.error());
  auto doc = TomlDoc::Parse(*text);
  if (!doc) return platform::Fail(platform::Wrap(std::string(verb) + " " + path, doc.error()));
  return doc;
}

platform::Status LayFiles(const api::Scope& scope, const std::string& system_path,
                          const platform::Result<std::string>& user_path,
                          const std::function<platform::Status(const std::string&)>& merge) {
  if (auto st = merge(system_path); !st) return st;
  if (scope != api::kScopeUser) return platform::Ok();
  if (!user_path) return platform::Fail(user_path.error());
  return merge(*user_path);
}

}  // namespace vendaro::config
