// The in-place SquashFS reader over any image, driven the way integration drives it: every
// entry below the root is listed, resolved and read with a limit. Properties: nothing is
// written (the scratch directory holds only the image); a read never returns more than its
// limit; every path a listing or a resolution gives stays inside the image (no "..", no
// leading "/", no empty name); a destination built from a listed name, as icon integration
// builds one, stays below its tree.
#include "internal/adapter/appimage/squashfs.hpp"

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/scratch.hpp"
#include "internal/adapter/appimage/paths.hpp"
#include "internal/adapter/appimage/tree.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

using namespace vendaro;
namespace fs = platform::fs;

namespace {

constexpr uint64_t kReadLimit = 1 << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A path relative to the image's root, made of plain names.
void CheckInside(const std::string& path) {
  Check(path.empty() || path.front() != '/');
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name(path.data() + start, end - start);
    Check(!name.empty() && name != "." && name != "..");
    start = end + 1;
  }
}

// Where integration would put an icon found in the directory called name.
void CheckDestination(const std::string& name) {
  const std::string tree = "/exports/icons";
  auto size = appimage::iconSizeName(name);
  if (!size) return;
  const std::string dir = fs::Join(tree, "hicolor/" + *size + "/apps");
  Check(fs::Dir(fs::Join(dir, "icon.png")) == dir);
  Check(appimage::belowDir(tree, fs::Join(dir, "icon.png")));
}

// Every entry of the directory rel: plain names, destinations inside their tree.
void CheckListing(const appimage::imageTree& tree, const std::string& rel) {
  for (const auto& e : tree.list(rel)) {
    CheckInside(e.path);
    CheckDestination(e.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = fuzz::ScratchDir();
  const std::string file = fuzz::WriteScratch(
      "image.squashfs", std::string_view(reinterpret_cast<const char*>(data), size));

  auto image = appimage::squashImage::open(file, 0);
  if (image) {
    const appimage::imageTree tree(std::shared_ptr<appimage::squashImage>(std::move(*image)));
    tree.walk("", [&](const appimage::imageTree::entry& e) {
      CheckInside(e.path);
      for (const auto& name : platform::Split(e.path, "/")) CheckDestination(name);
      if (auto resolved = tree.resolve(e.path)) {
        CheckInside(*resolved);
        auto body = tree.read(e.path, kReadLimit);
        if (body) Check(body->size() <= kReadLimit);
      }
      return true;
    });
    CheckListing(tree, "");
    CheckListing(tree, "usr/share/icons/hicolor");
  }

  Check(fs::WalkAt(AT_FDCWD, scratch, [](const fs::WalkEntry& e) {
          if (e.path != "image.squashfs") std::abort();
          return true;
        }).has_value());
  return 0;
}
