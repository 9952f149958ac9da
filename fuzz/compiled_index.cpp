// The compiled catalogue index as the daemon maps it from its cache: any block, sealed with
// its checksum so that the checks behind it are reached, under the key "fuzz". Property: a
// block that opens answers every query within itself, and each application is found again
// at its own position.
#include "internal/adapter/appstream/compiled_index.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vendaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string block(reinterpret_cast<const char*>(data), size);
  appstream::CompiledIndex::Seal(block);
  auto ix = appstream::CompiledIndex::Open(block, "fuzz", nullptr);
  if (!ix) return 0;
  const auto& index = **ix;
  for (size_t i = 0; i < index.size(); ++i) {
    const auto a = index.app(i);
    if (index.find(a.id) != i) std::abort();
    (void)index.enriched(a);
    (void)index.searchText(a);
    (void)index.strings(a.categories, a.category_count);
    (void)index.superseded(a.id);
    (void)index.addonCount(a.id);
    for (const auto& addon : index.addons(a.id)) (void)index.find(addon);
    for (const auto& branch : index.branches(a.id)) (void)index.version(a.id, branch);
  }
  return 0;
}
