#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::nix {

platform::Result<std::string> Adapter::InstallationStamp() {
  // The system scope lists the machine's default profile; a user's listing follows the
  // profile link in the home directory or, without one, the one under the state directory.
  std::vector<std::string> links;
  if (scope_ == api::kScopeSystem) {
    links.push_back(kSystemProfile);
  } else {
    auto home = platform::fs::UserHomeDir();
    if (!home) return platform::Fail(home.error());
    links.push_back(platform::fs::Join(*home, ".nix-profile"));
    auto state = platform::fs::UserBaseDir("XDG_STATE_HOME", ".local/state");
    if (!state) return platform::Fail(state.error());
    links.push_back(platform::fs::Join(*state, "nix/profiles/profile"));
  }
  std::string stamp = snapshot().ShowDeveloperPackages ? "dev" : "apps";
  for (const auto& link : links) {
    auto one = platform::fs::ChangeStamp(link, true);
    if (!one) return platform::Fail(one.error());
    stamp += "|" + *one;
  }
  return stamp;
}

}  // namespace vendaro::nix
