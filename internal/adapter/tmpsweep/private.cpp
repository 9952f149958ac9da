#include <string_view>

#include "internal/adapter/tmpsweep/tmpsweep.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::tmpsweep {

bool isPrivate(const Options& opts) {
  auto table = platform::fs::ReadFile(opts.mountinfo);
  if (!table) return false;
  for (const std::string& line : platform::Split(*table, "\n")) {
    const auto fields = platform::Fields(line);
    if (fields.size() > 4 && fields[4] == "/tmp" &&
        fields[3].find("systemd-private-") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace vendaro::tmpsweep
