/*
 * Maps a scope to its state database path: a fixed path for "system", and velmora-vendaro/state.db
 * under the user's data directory for "user".
 */
#include "internal/adapter/storage/paths.hpp"

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::storage {

platform::Result<std::string> UserPath() {
  auto data = platform::fs::UserBaseDir("XDG_DATA_HOME", ".local/share");
  // A failed data-directory lookup is returned as is.
  if (!data) return data;
  return platform::fs::Join(platform::fs::Join(*data, "velmora-vendaro"), "state.db");
}

platform::Result<std::string> PathFor(std::string_view scope) {
  if (scope == "system") return std::string(kSystemPath);
  if (scope == "user") return UserPath();
  return platform::Fail(platform::Errorf("invalid scope {}", platform::GoQuote(scope)));
}

}  // namespace vendaro::storage
