// What an interrupted install leaves behind: staging files in the AppImages directory.
#pragma once

#include <string>

namespace vendaro::appimage {

// Removes the staging files (<install name>.AppImage.tmp) in apps_dir that are regular
// files; links, directories and other names stay. Gives the number removed.
int removeStaleStaging(const std::string& apps_dir);

}  // namespace vendaro::appimage
