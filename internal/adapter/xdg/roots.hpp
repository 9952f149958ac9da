// Where the files of a source may lie. A backend's directories may belong to its user (the
// Homebrew prefix belongs to the Homebrew user), who may make any of them a link to a
// directory of someone else, or to "/"; that must not make it a place the publisher reads,
// walks or publishes from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/xdg/xdg.hpp"

namespace vendaro::xdg {

// Why a file or directory of a source that lies elsewhere is not published.
inline constexpr char kOutside[] = "outside the backend's directories";

// Whether path lies in one of the directories (the directory itself or below it).
bool within(const std::string& path, const std::vector<std::string>& dirs);

// The source's Roots where they lie, their links resolved, except that a root that is a link
// itself stands for nothing but that link. Roots that do not exist are left out.
std::vector<std::string> sourceRoots(const Source& src);

// Where the source's directory dir lies, its links resolved, when that is in one of roots
// (sourceRoots of the source); for a source without Roots, wherever it resolves to, or dir
// itself when it cannot be resolved. Nothing when it lies outside the roots or, for a source
// with Roots, cannot be resolved.
std::optional<std::string> sourceDir(const Source& src, const std::vector<std::string>& roots,
                                     const std::string& dir);

}  // namespace vendaro::xdg
