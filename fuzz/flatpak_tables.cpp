// What the flatpak tool prints (tab-separated tables, "Key: value" listings, sizes) and the
// extension points of an application's metadata file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/flatpak/parse.hpp"

using namespace vendaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : flatpak::splitLines(text)) {
    const auto row = flatpak::splitColumns(line);
    // The index runs up to row.size() inclusive, so column is also asked for one cell past the
    // end.
    for (size_t i = 0; i <= row.size(); ++i) (void)flatpak::column(row, i);
    for (const std::string& cell : row) {
      (void)flatpak::parseSize(cell);
      (void)flatpak::iconSlotSize(cell);
    }
    // Any key-value split that succeeds must have a non-empty key; an empty key aborts the run.
    if (auto kv = flatpak::splitKV(line); kv && kv->first.empty()) std::abort();
  }
  (void)flatpak::scanField(text, "Ref");
  const auto matcher = flatpak::parseExtMatcher(text);
  // Each extension point is tested with ".Sub" appended to its prefix, and one fixed name is also
  // tested regardless of the input.
  for (const auto& point : matcher.points) (void)matcher.compatible(point.prefix + ".Sub");
  (void)matcher.compatible("org.freedesktop.Platform.GL.default");
  return 0;
}
