// AppStream description markup (p, ul, ol, li, em, code) turned into plain text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendaro::appstream {

// All character data in order, a line break after every p and li, trimmed. Malformed
// markup ends the reading; what was read so far is kept.
std::string stripDescriptionMarkup(std::string_view markup);
// The same, for callers outside this package.
std::string StripMarkup(std::string_view markup);

// One paragraph per p element and per list (one "• item" line per li).
std::vector<std::string> paragraphsFromMarkup(std::string_view markup);

// Both of the above from one reading of the markup.
struct DescriptionText {
  std::string plain;                    // stripDescriptionMarkup
  std::vector<std::string> paragraphs;  // paragraphsFromMarkup
};
DescriptionText readDescription(std::string_view markup);

// Runs of white space become one blank, but a line break directly before "•" stays; trimmed.
std::string normalizeParagraph(std::string_view text);

// The first paragraph of the plain text, cut to at most max bytes (at a blank when one lies
// in the second half) with "…" appended; and the whole plain text. max 0 never cuts.
std::pair<std::string, std::string> SplitSummary(std::string_view markup, size_t max);

}  // namespace vendaro::appstream
