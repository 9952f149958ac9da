#include "internal/adapter/appimage/elf.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/platform/fs/unique_fd.hpp"
#include "internal/platform/process/process.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

using platform::Fail;

namespace {

uint64_t readUint(const unsigned char* p, int size, bool big_endian) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) {
    const int idx = big_endian ? i : size - 1 - i;
    v = (v << 8) | p[idx];
  }
  return v;
}

const RE2& ghReleasesForm() {
  static const RE2 re(R"((gh-releases-zsync\|[^\s\|]+\|[^\s\|]+\|[^\s\|]+\|[^\s]+\.zsync))");
  return re;
}
const RE2& zsyncForm() {
  static const RE2 re(R"((\bzsync\|https?://\S+\.zsync))");
  return re;
}
// Compiled when the program starts.
[[maybe_unused]] const bool kCompiled = (ghReleasesForm(), zsyncForm(), true);

}  // namespace

platform::Result<uint64_t> squashfsOffset(const std::string& path) {
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return Fail(platform::SysError("open", path, errno));
  std::array<unsigned char, 64> h{};
  const ssize_t n = ::pread(fd.Get(), h.data(), h.size(), 0);
  if (n < 0) return Fail(platform::SysError("read", path, errno));
  if (n < 16 || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') {
    return Fail("not an ELF file");
  }
  const bool is64 = h[4] == 2;
  const bool big = h[5] == 2;
  if ((h[4] != 1 && h[4] != 2) || (h[5] != 1 && h[5] != 2)) return Fail("unknown ELF class");
  if (n < (is64 ? 64 : 52)) return Fail("truncated ELF header");
  const uint64_t shoff = is64 ? readUint(&h[0x28], 8, big) : readUint(&h[0x20], 4, big);
  const uint64_t shentsize = readUint(&h[is64 ? 0x3a : 0x2e], 2, big);
  const uint64_t shnum = readUint(&h[is64 ? 0x3c : 0x30], 2, big);
  if (shoff > (uint64_t{1} << 62)) return Fail("ELF section header offset out of range");
  return shoff + shentsize * shnum;
}

std::string matchUpdateInfo(std::string text) {
  for (auto& c : text) {
    if (c == '\n') c = ' ';
  }
  text += ' ';
  std::string match;
  if (RE2::PartialMatch(text, ghReleasesForm(), &match) ||
      RE2::PartialMatch(text, zsyncForm(), &match)) {
    return std::string(platform::TrimSpace(match));
  }
  return "";
}

std::string readEmbeddedUpdateInfo(const platform::Context& ctx, const std::string& file) {
  namespace process = platform::process;
  process::Command cmd;
  cmd.program = "readelf";
  cmd.args = {"-p", ".upd_info", "--wide", file};
  cmd.stdout_mode = process::Stdout::kPipe;
  auto proc = process::Process::Start(ctx, cmd);
  if (!proc) return "";
  // The section comes from the downloaded file: only its first part is read into memory, and
  // Wait drains the rest.
  std::string out;
  std::string line;
  while (out.size() < kUpdInfoOutputLimit &&
         (*proc)->ReadLine(kUpdInfoOutputLimit, line) == process::LineStatus::kLine) {
    out += line;
    out += '\n';
  }
  if (!(*proc)->Wait()) return "";
  return matchUpdateInfo(out.substr(0, kUpdInfoOutputLimit));
}

}  // namespace vendaro::appimage
