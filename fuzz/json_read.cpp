// The reader of outside JSON: every input within and past its bounds, read whole and read
// with its top-level list streamed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/json.hpp"

using namespace vendaro;

namespace {

// Elements of every array and object of j together.
size_t Elements(const platform::Json& j) {
  if (!j.is_structured()) return 0;
  size_t n = j.size();
  for (const auto& item : j) n += Elements(item);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::JsonBounds bounds{.max_bytes = 1 << 20, .max_items = 1000, .max_values = 4000};
  auto tree = platform::ParseJson(text, bounds);
  size_t items = 0;
  std::optional<platform::Error> item_error;
  auto rest = platform::ParseJsonItems(
      text, bounds, {}, {},
      [&](const std::string&, const platform::Json&) {
        ++items;
        return platform::Ok();
      },
      item_error);
  // Both readers accept the same texts; the streamed list hands out every element.
  if (tree.has_value() != rest.has_value()) std::abort();
  if (!tree) return 0;
  if (tree->is_structured() && rest->size() != 0) std::abort();
  if (tree->is_array() && items != tree->size()) std::abort();
  if (Elements(*tree) > bounds.max_values) std::abort();
  // What is read is written and read again to the same text.
  const std::string dumped = platform::DumpJson(*tree);
  auto again = platform::ParseJson(dumped, {.max_bytes = 0, .max_items = 1000, .max_values = 4000});
  if (!again || platform::DumpJson(*again) != dumped) std::abort();
  return 0;
}
