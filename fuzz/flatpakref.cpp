// .flatpakref files as a user hands them to the Flatpak backend.
#include "pkg/vendaroapi/flatpakref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ref = vendaro::api::ParseFlatpakRef(text);
  // A ref without a name is refused, never returned.
  if (ref && ref->Name.empty()) std::abort();
  return 0;
}
