// The fields of .flatpakref text.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vendaro::api {

struct FlatpakRef {
  std::string Name;
  std::string Title;
  std::string Branch;
  std::string URL;
  std::string SuggestRemoteName;
  bool IsRuntime = false;
};

// Reads the [Flatpak Ref] group (header matched ignoring case, keys in lower case). Fails
// when that group has no Name or a line is longer than 64 KiB. An empty Title becomes the
// part of Name after its last "." (when that "." is not the last character), else Name.
platform::Result<FlatpakRef> ParseFlatpakRef(std::string_view text);

}  // namespace vendaro::api
