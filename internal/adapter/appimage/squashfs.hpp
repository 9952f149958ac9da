// Unpacking the SquashFS image of an AppImage without running it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/error.hpp"

namespace vendaro::appimage {

// Unpacks the SquashFS file system that begins at offset in file into the new directory
// dest: directories, regular files and symbolic links with their permission bits (set-id and
// sticky bits dropped; directories keep owner access). Device nodes, FIFOs and sockets are
// not created. Every entry is made relative to its parent's descriptor without following a
// link, so no name or link in the image can place anything outside dest.
platform::Status unpackSquashfs(const std::string& file, uint64_t offset, const std::string& dest);

// The type-2 AppImage at path unpacked into dest: the image right after the ELF runtime.
platform::Status extractAppImage(const std::string& path, const std::string& dest);

}  // namespace vendaro::appimage
