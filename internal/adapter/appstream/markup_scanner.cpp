/*
 * Tokenizes description markup by hand and reports start tags, end tags and character data to a
 * MarkupVisitor. Run alternates between Text, which hands over character data, and Markup, which
 * handles tags, comments, CDATA sections and processing instructions. Both advance the shared
 * cursor i_ and return false on the first malformed token, which ends the scan and keeps what was
 * already reported. End tags are checked against a stack of the open element names.
 */
#include "internal/adapter/appstream/markup_scanner.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vendaro::appstream {

namespace {

bool IsNameStart(unsigned char c) {
  // Every byte from 0x80 up counts as a name character, so non-ASCII names pass byte by byte
  // without being decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes a code point in one to four bytes; for example, 0x20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The markup is the inner XML of an element of a document that expat has read whole, and
// it is read again on every query, so a small tokenizer of its own serves instead of a
// parser set up per description.
class MarkupScanner {
 public:
  MarkupScanner(std::string_view s, MarkupVisitor& v) : s_(s), v_(v) {}

  // Stops at the end or at the first malformed token.
  void Run() {
    while (i_ < s_.size()) {
      if (s_[i_] == '<') {
        if (!Markup()) return;
      } else if (!Text()) {
        return;
      }
    }
  }

 private:
  // Character data goes to the visitor in pieces: plain runs straight from the markup,
  // decoded references and line ends one by one.
  bool Text() {
    while (i_ < s_.size() && s_[i_] != '<') {
      const char c = s_[i_];
      if (c == '&') {
        text_.clear();
        if (!Entity()) return false;
        // The decoded text lives in text_, which the next reference clears, so a visitor must copy
        // whatever it keeps.
        v_.Text(text_);
      } else if (c == '\r') {  // line ends read as "\n"
        v_.Text("\n");
        ++i_;
        if (i_ < s_.size() && s_[i_] == '\n') ++i_;
      } else {
        // Each search is bounded by the nearest stop found so far. The current byte is none of the
        // three stops, so the piece is never empty, and it is a view into the markup rather than a
        // copy.
        size_t end = s_.size();
        for (char stop : {'<', '&', '\r'}) {
          const void* hit = std::memchr(s_.data() + i_, stop, end - i_);
          if (hit != nullptr) end = static_cast<size_t>(static_cast<const char*>(hit) - s_.data());
        }
        v_.Text(s_.substr(i_, end - i_));
        i_ = end;
      }
    }
    return true;
  }

  bool Entity() {
    const size_t semi = s_.find(';', i_);
    // A reference with no ';', or with its ';' more than 12 bytes after the '&', is malformed.
    if (semi == std::string_view::npos || semi - i_ > 12) return false;
    const std::string_view name = s_.substr(i_ + 1, semi - i_ - 1);
    i_ = semi + 1;
    if (name == "amp")
      text_ += '&';
    else if (name == "lt")
      text_ += '<';
    else if (name == "gt")
      text_ += '>';
    else if (name == "quot")
      text_ += '"';
    else if (name == "apos")
      text_ += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // Only a lowercase x marks hex, so "&#X41;" fails when X is read as a decimal digit.
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      uint32_t c = 0;
      for (char d : digits) {
        uint32_t v;
        if (d >= '0' && d <= '9')
          v = static_cast<uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f')
          v = static_cast<uint32_t>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F')
          v = static_cast<uint32_t>(d - 'A' + 10);
        else
          return false;
        c = c * (hex ? 16 : 10) + v;
        // Stopping as soon as c passes 0x10FFFF keeps it far from overflowing uint32_t.
        if (c > 0x10FFFF) return false;
      }
      // Only XML characters are allowed; &#0;, other control characters, surrogates, FFFE and FFFF
      // are refused.
      const bool valid = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
      if (!valid) return false;
      AppendUTF8(text_, c);
    } else {
      return false;
    }
    return true;
  }

  // Skips to the end of what starts at i_ + skip and ends with term.
  bool SkipTo(size_t skip, std::string_view term, std::string_view* body = nullptr) {
    const size_t end = s_.find(term, i_ + skip);
    if (end == std::string_view::npos) return false;
    if (body != nullptr) *body = s_.substr(i_ + skip, end - i_ - skip);
    i_ = end + term.size();
    return true;
  }

  std::string_view Name() {
    const size_t start = i_;
    if (i_ >= s_.size() || !IsNameStart(static_cast<unsigned char>(s_[i_]))) return {};
    while (i_ < s_.size() && IsNameChar(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(start, i_ - start);
  }

  void Blanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }

  bool Markup() {
    const std::string_view rest = s_.substr(i_);
    // A comment's content is skipped unread, so tags inside it are not tokens.
    if (rest.starts_with("<!--")) return SkipTo(4, "-->");
    if (rest.starts_with("<?")) return SkipTo(2, "?>");
    if (rest.starts_with("<![CDATA[")) {
      std::string_view body;
      if (!SkipTo(9, "]]>", &body)) return false;
      // CDATA content is passed on as it stands, with no references decoded.
      if (!body.empty()) v_.Text(body);
      return true;
    }
    if (rest.starts_with("</")) {
      i_ += 2;
      const std::string_view name = Name();
      Blanks();
      if (name.empty() || i_ >= s_.size() || s_[i_] != '>') return false;
      // An end tag must close the innermost open element, so "<p>a</li>" stops the scan after "a".
      if (open_.empty() || open_.back() != name) return false;
      ++i_;
      open_.pop_back();
      v_.End(name);
      return true;
    }
    ++i_;
    const std::string_view name = Name();
    if (name.empty()) return false;
    while (true) {
      const size_t before = i_;
      Blanks();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '>') {
        ++i_;
        // Only an element with content is pushed. A "/>" element below reports Start and End at
        // once and leaves the stack unchanged.
        open_.push_back(name);
        v_.Start(name);
        return true;
      }
      if (s_.substr(i_).starts_with("/>")) {
        i_ += 2;
        v_.Start(name);
        v_.End(name);
        return true;
      }
      if (i_ == before || Name().empty()) return false;  // attributes follow a blank
      Blanks();
      if (i_ >= s_.size() || s_[i_] != '=') return false;
      ++i_;
      Blanks();
      // The value must end with the same quote it began with, and its text is discarded. An
      // unquoted value such as c=d fails here.
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
      const size_t close = s_.find(s_[i_], i_ + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view value = s_.substr(i_ + 1, close - i_ - 1);
      if (value.find('<') != std::string_view::npos) return false;
      i_ = close + 1;
    }
  }

  std::string_view s_;
  MarkupVisitor& v_;
  size_t i_ = 0;
  std::string text_;
  // Names of the open elements, held as views into s_. Elements still open at the end get no End.
  std::vector<std::string_view> open_;
};

}  // namespace

void ScanMarkup(std::string_view markup, MarkupVisitor& v) { MarkupScanner(markup, v).Run(); }

}  // namespace vendaro::appstream
