// The AppStream metadata embedded in an AppImage.
#pragma once

#include <optional>
#include <string>

#include "internal/adapter/appimage/tree.hpp"
#include "internal/adapter/appstream/component.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::appimage {

struct extractedAppStream {
  std::string Summary;
  std::string Description;
  std::string IconAbsPath;  // the icon file in the image, or empty
  std::optional<api::AppStream> AppStream;
};

// usr/share/metainfo, else usr/share/appdata: the first *.metainfo.xml, else *.appdata.xml.
std::string findMetainfoFile(const imageTree& tree);
std::string joinSummaryDescription(const std::string& summary, const std::string& description);
std::string resolveEmbeddedIcon(const imageTree& tree, const appstream::Component& c);
std::optional<extractedAppStream> extractEmbeddedAppStream(const imageTree& tree);

}  // namespace vendaro::appimage
