// The JSON decoders of the shared records and of the AppImage update configuration, each
// input decoded as every one of them. Properties: decoding what a decoded record encodes to
// gives an equal record and the same text again, and the streamed text is the one the JSON
// library itself dumps for it (escapes, replacement characters, number forms).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/vendaroapi.hpp"

using namespace vendaro;

namespace {

template <class R>
void RoundTrip(std::string_view text) {
  R first{};
  if (!platform::DecodeJson(text, first)) return;
  const std::string encoded = platform::EncodeJson(first);
  auto tree = platform::ParseJson(encoded);
  if (!tree || platform::DumpJson(*tree) != encoded) std::abort();
  R again{};
  if (!platform::DecodeJson(encoded, again)) std::abort();
  if (!(again == first) || platform::EncodeJson(again) != encoded) std::abort();
}

template <class... R>
void RoundTripAll(std::string_view text) {
  (RoundTrip<R>(text), ...);
}

void UpdateConfig(std::string_view text) {
  auto first = appimage::providers::UnmarshalConfig(text);
  if (!first) return;
  auto encoded = appimage::providers::MarshalConfig(*first);
  if (!encoded) return;
  auto again = appimage::providers::UnmarshalConfig(*encoded);
  if (!again) std::abort();
  auto reencoded = appimage::providers::MarshalConfig(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace api;
  RoundTripAll<AppImageSettings, AddonSummary, UpdateInfo, Repository, BackendInfo, CategoryCount,
               AppImageVersion, EntryDuplicate, PollerSettings, UpdateSettings, OSSettings,
               NixPolicy, BrewPolicy, AppImagePolicy, BackendPolicies, SourceSettings,
               VendaroMapSettings, DaemonSettings, Operation, OSDeployment, OSStatus, Screenshot,
               Release, AppStream, Package, SearchSource, SearchResult, InstalledPackage,
               PriorityRule, Priority, EffectivePriority>(text);
  UpdateConfig(text);
  return 0;
}
