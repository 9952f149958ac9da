#include "internal/adapter/appstream/markup.hpp"

#include <cstdint>
#include <cstring>

#include "internal/platform/strings.hpp"

namespace vendaro::appstream {

using platform::TrimSpace;

namespace {

constexpr std::string_view kBullet = "\xe2\x80\xa2";    // U+2022
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";  // U+2026

// Receives the tokens of "<root>" markup "</root>".
struct MarkupVisitor {
  virtual ~MarkupVisitor() = default;
  virtual void Start(std::string_view name) = 0;
  virtual void End(std::string_view name) = 0;
  virtual void Text(std::string_view text) = 0;
};

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

// Tokens of XML element content: character data with the predefined entities and character
// references decoded, tags (matched against the open ones), comments, CDATA sections and
// processing instructions. The markup comes from the inner XML of an element of a document
// that was read whole, so a small tokenizer of its own serves; it is read on every query.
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
        v_.Text(text_);
      } else if (c == '\r') {  // line ends read as "\n"
        v_.Text("\n");
        ++i_;
        if (i_ < s_.size() && s_[i_] == '\n') ++i_;
      } else {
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
        if (c > 0x10FFFF) return false;
      }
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
    if (rest.starts_with("<!--")) return SkipTo(4, "-->");
    if (rest.starts_with("<?")) return SkipTo(2, "?>");
    if (rest.starts_with("<![CDATA[")) {
      std::string_view body;
      if (!SkipTo(9, "]]>", &body)) return false;
      if (!body.empty()) v_.Text(body);
      return true;
    }
    if (rest.starts_with("</")) {
      i_ += 2;
      const std::string_view name = Name();
      Blanks();
      if (name.empty() || i_ >= s_.size() || s_[i_] != '>') return false;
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
  std::vector<std::string_view> open_;
};

void ScanMarkup(std::string_view markup, MarkupVisitor& v) { MarkupScanner(markup, v).Run(); }

bool IsBreakElement(std::string_view name) { return name == "p" || name == "li"; }

struct StripVisitor : MarkupVisitor {
  std::string out;
  void Start(std::string_view) override {}
  void End(std::string_view name) override {
    if (IsBreakElement(name)) out += '\n';
  }
  void Text(std::string_view text) override { out += text; }
};

struct ParagraphVisitor : MarkupVisitor {
  std::vector<std::string> paragraphs;
  std::string buf;
  bool in_paragraph = false;
  bool in_item = false;

  void Flush() {
    std::string p = normalizeParagraph(buf);
    if (!p.empty()) paragraphs.push_back(std::move(p));
    buf.clear();
  }
  void Start(std::string_view name) override {
    if (name == "p") {
      Flush();
      in_paragraph = true;
    } else if (name == "li") {
      if (!buf.empty()) buf += '\n';
      buf += kBullet;
      buf += ' ';
      in_item = true;
    }
  }
  void End(std::string_view name) override {
    if (name == "p" && in_paragraph) {
      Flush();
      in_paragraph = false;
    } else if (name == "li") {
      in_item = false;
    }
  }
  void Text(std::string_view text) override {
    if (in_paragraph || in_item) buf += text;
  }
};

}  // namespace

std::string stripDescriptionMarkup(std::string_view markup) {
  if (markup.empty()) return {};
  StripVisitor v;
  ScanMarkup(markup, v);
  return std::string(TrimSpace(v.out));
}

std::string StripMarkup(std::string_view markup) { return stripDescriptionMarkup(markup); }

std::vector<std::string> paragraphsFromMarkup(std::string_view markup) {
  if (markup.empty()) return {};
  ParagraphVisitor v;
  ScanMarkup(markup, v);
  v.Flush();
  return std::move(v.paragraphs);
}

namespace {

size_t WideSpaceLen(std::string_view s, size_t i);

// Byte length of the Unicode white space character at s[i], or 0.
inline size_t SpaceLen(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  return WideSpaceLen(s, i);
}

size_t WideSpaceLen(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const auto at = [&](size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (b == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;
  if (b == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
  if (b == 0xE2 && at(1) == 0x80) {
    const unsigned char c = at(2);
    return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
  }
  if (b == 0xE2) return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;
  if (b == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
  return 0;
}

}  // namespace

std::string normalizeParagraph(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SpaceLen(text, i);
    if (n == 0) {
      const size_t start = i;
      while (++i < text.size() && (n = SpaceLen(text, i)) == 0) {
      }
      out.append(text.substr(start, i - start));
      continue;
    }
    bool last_is_break = false;
    do {
      last_is_break = text[i] == '\n';
      i += n;
    } while (i < text.size() && (n = SpaceLen(text, i)) != 0);
    if (out.empty() || i == text.size()) continue;  // white space at either end goes
    out += last_is_break && text.substr(i).starts_with(kBullet) ? '\n' : ' ';
  }
  return out;
}

std::pair<std::string, std::string> SplitSummary(std::string_view markup, size_t max) {
  std::string text = StripMarkup(markup);
  if (text.empty()) return {};
  std::string_view first = text;
  if (auto p = first.find("\n\n"); p != std::string_view::npos) {
    first = first.substr(0, p);
  } else if (auto q = first.find('\n'); q != std::string_view::npos) {
    first = first.substr(0, q);
  }
  first = TrimSpace(first);
  std::string summary(first);
  if (max > 0 && first.size() > max) {
    size_t cut = max;
    for (size_t i = max; i-- > 0;) {
      if (first[i] == ' ') {
        if (i > max / 2) cut = i;
        break;
      }
    }
    // A cut inside a multi-byte character moves back to its first byte.
    while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) --cut;
    std::string_view head = first.substr(0, cut);
    while (!head.empty() &&
           std::string_view(" \t,.;:").find(head.back()) != std::string_view::npos) {
      head.remove_suffix(1);
    }
    summary = std::string(head);
    summary += kEllipsis;
  }
  return {std::move(summary), std::move(text)};
}

}  // namespace vendaro::appstream
