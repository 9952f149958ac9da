// Tiny AppImages built at test time: a hand-made ELF runtime stub (with an optional
// .upd_info section) followed by a SquashFS image that mksquashfs makes from a directory.
// Nothing here is ever run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/process/process.hpp"

namespace vendaro::appimage::testing {

inline void PutLE(std::string& b, size_t at, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 64-bit little-endian ELF file of section headers only: null, .upd_info, .shstrtab.
inline std::string ElfStub(const std::string& upd_info) {
  const std::string shstrtab = std::string("\0.upd_info\0.shstrtab\0", 21);
  std::string b(64, '\0');
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1, b[6] = 1;
  const size_t upd_off = b.size();
  b += upd_info;
  const size_t str_off = b.size();
  b += shstrtab;
  while (b.size() % 8 != 0) b += '\0';
  const size_t shoff = b.size();
  PutLE(b, 16, 2, 2);   // e_type EXEC
  PutLE(b, 18, 62, 2);  // e_machine x86-64
  PutLE(b, 20, 1, 4);   // e_version
  PutLE(b, 0x28, shoff, 8);
  PutLE(b, 0x34, 64, 2);  // e_ehsize
  PutLE(b, 0x3a, 64, 2);  // e_shentsize
  PutLE(b, 0x3c, 3, 2);   // e_shnum
  PutLE(b, 0x3e, 2, 2);   // e_shstrndx
  std::string sh(64 * 3, '\0');
  // .upd_info
  PutLE(sh, 64 + 0, 1, 4);
  PutLE(sh, 64 + 4, 1, 4);  // PROGBITS
  PutLE(sh, 64 + 0x18, upd_off, 8);
  PutLE(sh, 64 + 0x20, upd_info.size(), 8);
  PutLE(sh, 64 + 0x30, 1, 8);
  // .shstrtab
  PutLE(sh, 128 + 0, 11, 4);
  PutLE(sh, 128 + 4, 3, 4);  // STRTAB
  PutLE(sh, 128 + 0x18, str_off, 8);
  PutLE(sh, 128 + 0x20, shstrtab.size(), 8);
  PutLE(sh, 128 + 0x30, 1, 8);
  return b + sh;
}

// Writes out: the stub followed by a SquashFS image of tree; extra are more mksquashfs options.
inline void MakeAppImage(const std::string& tree, const std::string& out,
                         const std::string& upd_info = "",
                         const std::vector<std::string>& extra = {}) {
  const std::string sq = out + ".sqfs";
  ASSERT_TRUE(platform::fs::MkdirAll(platform::fs::Dir(out), 0755));
  platform::process::Command cmd;
  cmd.program = "mksquashfs";
  cmd.args = {tree, sq, "-noappend", "-quiet", "-no-progress", "-all-root", "-no-xattrs"};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.stderr_mode = platform::process::Stderr::kCapture;
  auto st = platform::process::Run(platform::Context::Background(), cmd);
  if (!st) {
    const auto* exit = platform::As<platform::process::ExitStatus>(st.error());
    FAIL() << st.error().What() << ": " << (exit != nullptr ? exit->stderr_text : "");
  }
  auto image = platform::fs::ReadFile(sq);
  ASSERT_TRUE(image);
  ASSERT_TRUE(platform::fs::Remove(sq));
  ASSERT_TRUE(platform::fs::MkdirAll(platform::fs::Dir(out), 0755));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(out, ElfStub(upd_info) + *image, 0755));
}

}  // namespace vendaro::appimage::testing
