// Desktop-entry files: the rewrite the publisher applies and the icon edits. Property: after
// SetIcon, IconName reads the icon that was set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/desktop/desktop.hpp"

using namespace vendaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  desktop::RewriteOptions opts;
  opts.FindProgram = [](const std::string& name) -> std::optional<std::string> {
    if (name.empty() || name.find('/') != std::string::npos || name[0] == 'x') return {};
    return "/opt/backend/bin/" + name;
  };
  opts.Backend = "fuzz";
  opts.NameSuffix = " (Fuzz)";
  opts.Hide = size % 2 == 1;
  (void)desktop::Rewrite(content, opts);

  if (!desktop::IconName(content).empty()) {
    const std::string edited = desktop::SetIcon(content, "vendaro-fuzz-icon");
    if (desktop::IconName(edited) != "vendaro-fuzz-icon") std::abort();
  }
  return 0;
}
