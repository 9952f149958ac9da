// What the backend reads from an AppImage file without running it: where the SquashFS image
// begins after the ELF runtime, and the update information of its .upd_info section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::appimage {

// The end of the ELF section header table (e_shoff + e_shentsize * e_shnum), 32- or 64-bit,
// either byte order. "not an ELF file", "truncated ELF header", ...
platform::Result<uint64_t> squashfsOffset(const std::string& path);

// How much of readelf's output is searched; the section of a real AppImage is a kilobyte.
inline constexpr size_t kUpdInfoOutputLimit = 64 * 1024;

// The update information found by `readelf -p .upd_info --wide` in the first
// kUpdInfoOutputLimit bytes of its output, or empty.
std::string readEmbeddedUpdateInfo(const platform::Context& ctx, const std::string& file);

// The first gh-releases-zsync form in text, else the first zsync URL form, trimmed.
std::string matchUpdateInfo(std::string text);

}  // namespace vendaro::appimage
