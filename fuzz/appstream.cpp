// AppStream catalogues and metainfo files: the streaming parser and what a backend derives
// from each component. Property: the record built with its plain-text description read
// along is the record and the description read apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "internal/adapter/appstream/markup.hpp"
#include "internal/adapter/appstream/parser.hpp"
#include "internal/platform/json.hpp"

using namespace vendaro;

namespace {

std::string Derived(const appstream::Component& c, const appstream::Locales& locales) {
  const auto record = c.ToAppStream("/nonexistent", "origin", locales);
  const auto [summary, description] = c.SummaryDescription(locales);
  std::string out = record ? platform::EncodeJson(*record) : "none";
  std::string read_along;
  const auto along = c.ToAppStream("/nonexistent", "origin", locales, &read_along);
  if (read_along != description || (along ? platform::EncodeJson(*along) : "none") != out)
    std::abort();
  out += "\n" + c.IconPath("/nonexistent") + "\n" + summary + "\n" + description;
  if (auto paths = c.IconPaths("/nonexistent")) out += "\n" + platform::EncodeJson(*paths);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const appstream::Locales locales = {"de_DE", "de", "C"};
  std::istringstream in(text);
  auto doc = appstream::Parse(in);
  if (!doc) return 0;
  for (const auto& c : doc->Components) {
    (void)Derived(c, locales);
    for (const auto& d : c.Descriptions) (void)appstream::SplitSummary(d.Inner, 120);
  }
  return 0;
}
