// The status document of "bootc status --format=json".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/adapter/bootc/parse.hpp"
#include "internal/platform/json.hpp"

// Parses arbitrary bytes as the status document and, when that succeeds, encodes the result back
// to JSON, exercising both steps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto status =
      vendaro::bootc::parseStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  if (status) (void)vendaro::platform::EncodeJson(*status);
  return 0;
}
