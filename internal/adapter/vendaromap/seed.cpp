// The mappings document compiled into the program: in use until a verified copy has been
// fetched or read from the cache.
#include "internal/adapter/vendaromap/schema.hpp"

namespace vendaro::vendaromap {

namespace {

// SeedTest pins this text, so changing the count of applications, the hidden entry, the appimage
// entries or the minted prefix breaks it. Worked leaf example: two ids end in the dotted part
// "desktop", so leaf "desktop" is dropped from byLeaf. A package and its "-bin" form listed by one
// application share a leaf, which that application keeps.
constexpr std::string_view kSeed = R"({
  "schema": 1,
  "generated": "2026-08-11T00:00:00Z",
  "apps": {
    "org.mozilla.firefox": {
      "backends": {"flatpak": ["org.mozilla.firefox"], "nix": ["firefox", "firefox-bin"]}
    },
    "org.mozilla.Thunderbird": {
      "backends": {"flatpak": ["org.mozilla.Thunderbird"], "nix": ["thunderbird"]}
    },
    "com.visualstudio.code": {
      "backends": {"flatpak": ["com.visualstudio.code"], "nix": ["vscode"]}
    },
    "org.gimp.GIMP": {
      "backends": {"flatpak": ["org.gimp.GIMP"], "nix": ["gimp"]}
    },
    "org.inkscape.Inkscape": {
      "backends": {"flatpak": ["org.inkscape.Inkscape"], "nix": ["inkscape"],
                   "appimage": ["Inkscape"]}
    },
    "org.blender.Blender": {
      "backends": {"flatpak": ["org.blender.Blender"], "nix": ["blender"]}
    },
    "org.videolan.VLC": {
      "backends": {"flatpak": ["org.videolan.VLC"], "nix": ["vlc"]}
    },
    "com.obsproject.Studio": {
      "backends": {"flatpak": ["com.obsproject.Studio"], "nix": ["obs-studio"]}
    },
    "org.kde.krita": {
      "backends": {"flatpak": ["org.kde.krita"], "nix": ["krita"], "appimage": ["Krita"]}
    },
    "org.libreoffice.LibreOffice": {
      "backends": {"flatpak": ["org.libreoffice.LibreOffice"], "nix": ["libreoffice"]}
    },
    "org.signal.Signal": {
      "backends": {"flatpak": ["org.signal.Signal"], "nix": ["signal-desktop"]}
    },
    "org.telegram.desktop": {
      "backends": {"flatpak": ["org.telegram.desktop"], "nix": ["telegram-desktop"]}
    },
    "com.bitwarden.desktop": {
      "backends": {"flatpak": ["com.bitwarden.desktop"], "nix": ["bitwarden-desktop"],
                   "appimage": ["Bitwarden"]}
    },
    "net.cozic.joplin_desktop": {
      "backends": {"flatpak": ["net.cozic.joplin_desktop"], "nix": ["joplin-desktop"],
                   "appimage": ["Joplin"]}
    },
    "io.velmora.Pellisk": {
      "hidden": true,
      "backends": {"flatpak": ["io.velmora.Pellisk"]}
    },
    "io.velmora.catalog.ripgrep": {
      "minted": true,
      "backends": {"nix": ["ripgrep"], "brew": ["ripgrep"]}
    },
    "io.velmora.catalog.jq": {
      "minted": true,
      "backends": {"nix": ["jq"], "brew": ["jq"]}
    }
  }
})";

}  // namespace

// The view points into a constexpr literal with static storage, so it stays valid for the whole
// run. The text is plain JSON that parseArtifact reads directly.
std::string_view seedArtifact() { return kSeed; }

}  // namespace vendaro::vendaromap
