// The configuration files, each input read as all three: the daemon settings, the
// install-priority rules and the AppImage settings. Property: what was read, written with our
// TOML writer and read again is the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/scratch.hpp"
#include "internal/adapter/config/appimage.hpp"
#include "internal/adapter/config/daemon.hpp"
#include "internal/adapter/config/priority.hpp"
#include "internal/platform/json.hpp"

using namespace vendaro;

namespace {

const config::Dirs& Dirs() {
  static const config::Dirs dirs{fuzz::ScratchDir(), fuzz::ScratchDir()};
  return dirs;
}

void DaemonSettings(const std::string& text) {
  fuzz::WriteScratch("vendaro.toml", text);
  const auto first = config::LoadDaemonSettings(api::kScopeSystem, Dirs());
  if (!first.status) return;
  auto written = config::encodeDaemonSettings(first.value);
  if (!written) std::abort();  // everything read is valid UTF-8, so it can be written
  fuzz::WriteScratch("vendaro.toml", *written);
  const auto again = config::LoadDaemonSettings(api::kScopeSystem, Dirs());
  if (!again.status) std::abort();
  if (platform::EncodeJson(again.value) != platform::EncodeJson(first.value)) std::abort();
}

void Priority(const std::string& text) {
  const std::string path = fuzz::WriteScratch("priority.toml", text);
  const auto first = config::LoadFile(path);
  if (!first.status) return;
  auto written = config::encodePriority(first.value);
  if (!written) std::abort();
  fuzz::WriteScratch("priority.toml", *written);
  const auto again = config::LoadFile(path);
  if (!again.status) std::abort();
  if (platform::EncodeJson(again.value) != platform::EncodeJson(first.value)) std::abort();
}

void AppImageSettings(const std::string& text) {
  fuzz::WriteScratch("appimage.toml", text);
  (void)config::LoadAppImageSettings(api::kScopeSystem, Dirs());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  DaemonSettings(text);
  Priority(text);
  AppImageSettings(text);
  return 0;
}
