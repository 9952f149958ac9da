// The SquashFS unpacker over any image. Property: nothing is written outside the destination:
// beside it, the directory it was made in holds only a sentinel file, unchanged; below it
// there are only directories, regular files and symbolic links, none with set-id bits.
#include "internal/adapter/appimage/squashfs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/scratch.hpp"
#include "internal/platform/fs/fs.hpp"

using namespace vendaro;
namespace fs = platform::fs;

namespace {

constexpr char kSentinel[] = "left alone";

void Check(bool ok) {
  if (!ok) std::abort();
}

// Lists a directory without following links; every name but the allowed ones aborts.
void OnlyThese(const std::string& dir, std::initializer_list<std::string_view> allowed) {
  Check(fs::WalkAt(AT_FDCWD, dir, [&](const fs::WalkEntry& e) {
          if (e.path.find('/') != std::string::npos) return true;  // below an allowed entry
          for (std::string_view name : allowed) {
            if (e.path == name) return true;
          }
          std::abort();
        }).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An image may describe sparse files of any size; writes past this bound fail instead of
  // filling the disk (EFBIG, with the signal ignored).
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{64 << 20, 64 << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = fuzz::ScratchDir();
  const std::string image = fuzz::WriteScratch(
      "image.squashfs", std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string box = scratch + "/box";
  const std::string dest = box + "/dest";
  (void)fs::RemoveAll(box);
  Check(fs::MkdirAll(box, 0755).has_value());
  fuzz::WriteScratch("box/sentinel", kSentinel);

  (void)appimage::unpackSquashfs(image, 0, dest);

  OnlyThese(scratch, {"image.squashfs", "box"});
  OnlyThese(box, {"sentinel", "dest"});
  auto sentinel = fs::ReadFile(box + "/sentinel");
  Check(sentinel && *sentinel == kSentinel);
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0) {
    Check(S_ISDIR(st.st_mode));
    Check(fs::WalkAt(AT_FDCWD, dest, [](const fs::WalkEntry& e) {
            const mode_t type = e.st.st_mode & S_IFMT;
            Check(type == S_IFDIR || type == S_IFREG || type == S_IFLNK);
            Check((e.st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0);
            return true;
          }).has_value());
  }
  (void)fs::RemoveAll(box);
  return 0;
}
