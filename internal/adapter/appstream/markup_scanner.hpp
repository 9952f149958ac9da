// A small tokenizer for description markup (XML element content).
#pragma once

#include <string_view>

namespace vendaro::appstream {

// Receives the tokens of description markup read as the content of one element.
struct MarkupVisitor {
  virtual ~MarkupVisitor() = default;
  virtual void Start(std::string_view name) = 0;
  virtual void End(std::string_view name) = 0;
  virtual void Text(std::string_view text) = 0;
};

// Reads markup as element content: character data with the predefined entities and
// character references decoded, tags matched against the open ones, comments, CDATA
// sections and processing instructions. Stops at the end or at the first malformed token.
void ScanMarkup(std::string_view markup, MarkupVisitor& v);

}  // namespace vendaro::appstream
