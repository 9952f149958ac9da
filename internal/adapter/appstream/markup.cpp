/*
 * Turns description markup into plain text in two forms. One is a single string with a line break
 * after each paragraph and item. The other is a list of white-space-normalized paragraphs, in
 * which a whole list is one paragraph of bullet lines. Each form is built by a MarkupVisitor fed
 * by ScanMarkup, and DescriptionVisitor feeds both from one scan. normalizeParagraph and
 * SplitSummary work on the resulting text.
 */
#include "internal/adapter/appstream/markup.hpp"

#include "internal/adapter/appstream/markup_scanner.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appstream {

using platform::TrimSpace;

namespace {

constexpr std::string_view kBullet = "\xe2\x80\xa2";    // U+2022
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";  // U+2026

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
      // Items gather in buf, which is flushed only when the next p starts or at the final Flush,
      // so the items of a list form one paragraph.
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
    // Text outside every p and li, such as line breaks between items, is dropped.
    if (in_paragraph || in_item) buf += text;
  }
};

// Hands every token to both readers.
struct DescriptionVisitor : MarkupVisitor {
  StripVisitor strip;
  ParagraphVisitor paragraphs;
  void Start(std::string_view name) override {
    strip.Start(name);
    paragraphs.Start(name);
  }
  void End(std::string_view name) override {
    strip.End(name);
    paragraphs.End(name);
  }
  void Text(std::string_view text) override {
    strip.Text(text);
    paragraphs.Text(text);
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
  // Without this flush, a trailing list or an unclosed last p, as in "<p>ok</p><p>broken", would
  // be lost.
  v.Flush();
  return std::move(v.paragraphs);
}

DescriptionText readDescription(std::string_view markup) {
  if (markup.empty()) return {};
  DescriptionVisitor v;
  ScanMarkup(markup, v);
  v.paragraphs.Flush();
  return {std::string(TrimSpace(v.strip.out)), std::move(v.paragraphs.paragraphs)};
}

namespace {

size_t WideSpaceLen(std::string_view s, size_t i);

// Byte length of the Unicode white space character at s[i], or 0.
inline size_t SpaceLen(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // ASCII white space here is the blank and tab through carriage return. Any other byte may begin
  // a multi-byte space.
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  return WideSpaceLen(s, i);
}

size_t WideSpaceLen(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Bytes past the end read as 0, which matches no sequence, so a truncated character at the end
  // is never a space.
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
      // Only the run's last character matters. A run that ends in a line break and is followed by
      // a bullet keeps one break; every other inner run becomes one blank.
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
  // A blank line is looked for first. Only when there is none does the first single line break end
  // the paragraph.
  if (auto p = first.find("\n\n"); p != std::string_view::npos) {
    first = first.substr(0, p);
  } else if (auto q = first.find('\n'); q != std::string_view::npos) {
    first = first.substr(0, q);
  }
  first = TrimSpace(first);
  std::string summary(first);
  if (max > 0 && first.size() > max) {
    size_t cut = max;
    // With "Words, more; words: yes.  and then more" and max 25, the search starts at index 24,
    // which is a blank. Since 24 > 12, cut becomes 24. A blank found only in the first half leaves
    // the cut at max.
    for (size_t i = max; i-- > 0;) {
      if (first[i] == ' ') {
        if (i > max / 2) cut = i;
        break;
      }
    }
    // A cut inside a multi-byte character moves back to its first byte.
    while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) --cut;
    std::string_view head = first.substr(0, cut);
    // Trailing blanks and punctuation go before the ellipsis, so "yes." ends as "yes…".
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
