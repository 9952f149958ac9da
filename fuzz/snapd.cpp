// snapd's answers: the reply envelope and every payload read from its "result", then what the
// Snap backend makes of them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/adapter/snap/client.hpp"
#include "internal/adapter/snap/snap.hpp"

using namespace vendaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = platform::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size),
                                    snap::kAnswerBounds);
  // The parse uses snap::kAnswerBounds, and only a JSON object goes on to the envelope decoder.
  if (!parsed || !parsed->is_object()) return 0;
  snap::envelope env;
  // An envelope with no result has nothing to decode, so the input ends here.
  if (!snap::FromJson(*parsed, env) || !env.result) return 0;
  const platform::Json& result = *env.result;
  // The same result is tried as every payload type in turn, and the attempts do not depend on each
  // other, so one input can reach several consumers.
  if (snap::apiError e; platform::DecodeValue(result, "result", e)) (void)snap::mapError(e);
  if (snap::change c; platform::DecodeValue(result, "result", c)) {
    (void)snap::changeFraction(c);
    (void)snap::changeLabel(c);
  }
  if (snap::snapInfo s; platform::DecodeValue(result, "result", s)) {
    (void)snap::toPackage(s);
    (void)snap::storeHit(s);
    (void)snap::desktopIDs(s);
    (void)snap::launchable(s);
    (void)snap::categoriesOf(s.categories);
  }
  // A list of snaps is decoded on its own, and storeHit runs on each element.
  if (std::vector<snap::snapInfo> list; platform::DecodeValue(result, "result", list)) {
    for (const auto& s : list) (void)snap::storeHit(s);
  }
  // systemInfo and systemConf are only decoded, and whether the decode succeeded is not checked.
  snap::systemInfo info;
  (void)platform::DecodeValue(result, "result", info);
  snap::systemConf conf;
  (void)platform::DecodeValue(result, "result", conf);
  return 0;
}
