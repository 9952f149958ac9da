// What is read from an AppImage without running it: the end of the ELF runtime, where the
// SquashFS image begins, and the update information found in readelf's output.
#include "internal/adapter/appimage/elf.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/scratch.hpp"

using namespace vendaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::WriteScratch("file.AppImage", bytes);
  (void)appimage::squashfsOffset(path);
  (void)appimage::matchUpdateInfo(bytes);
  return 0;
}
