/*
 * Shared helpers for settings files: reading and parsing with a size limit, atomic writing with a
 * size check, and the order in which system and user files are laid over each other.
 */
#include "internal/adapter/config/toml_file.hpp"

#include "internal/platform/fs/fs.hpp"

namespace vendaro::config {

platform::Result<TomlDoc> ReadTomlFile(const std::string& path, std::string_view verb) {
  auto text = platform::fs::ReadFile(path, kSettingsFileLimit);
  if (!text) return platform::Fail(text.error());
  auto doc = TomlDoc::Parse(*text);
  if (!doc) return platform::Fail(platform::Wrap(std::string(verb) + " " + path, doc.error()));
  return doc;
}

platform::Status WriteTomlFile(const std::string& path, const std::string& text, unsigned mode) {
  if (text.size() > kSettingsFileLimit) {
    return platform::Fail(platform::Errorf("write {}: settings are {} bytes, more than {}", path,
                                           text.size(), kSettingsFileLimit));
  }
  return platform::fs::WriteFileAtomic(path, text, mode);
}

platform::Status LayFiles(const api::Scope& scope, const std::string& system_path,
                          const platform::Result<std::string>& user_path,
                          const std::function<platform::Status(const std::string&)>& merge) {
  if (auto st = merge(system_path); !st) return st;
  // Any scope other than user stops after the system file, so an error in the user path is then
  // ignored.
  if (scope != api::kScopeUser) return platform::Ok();
  if (!user_path) return platform::Fail(user_path.error());
  return merge(*user_path);
}

}  // namespace vendaro::config
