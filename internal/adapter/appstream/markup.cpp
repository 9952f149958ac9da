#include "internal/adapter/appstream/markup.hpp"

#include <expat.h>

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

struct ParserHolder {
  XML_Parser p = XML_ParserCreate(nullptr);
  ~ParserHolder() { XML_ParserFree(p); }
};

// Reads the markup as the content of one element, stopping at the first malformed token.
// One parser per thread is reset and reused: descriptions are read on every query.
void ScanMarkup(std::string_view markup, MarkupVisitor& v) {
  thread_local ParserHolder holder;
  XML_Parser p = holder.p;
  XML_ParserReset(p, nullptr);
  XML_SetUserData(p, &v);
  XML_SetElementHandler(
      p,
      [](void* u, const char* name, const char**) { static_cast<MarkupVisitor*>(u)->Start(name); },
      [](void* u, const char* name) { static_cast<MarkupVisitor*>(u)->End(name); });
  XML_SetCharacterDataHandler(p, [](void* u, const char* s, int len) {
    static_cast<MarkupVisitor*>(u)->Text(std::string_view(s, static_cast<size_t>(len)));
  });
  if (XML_Parse(p, "<root>", 6, XML_FALSE) != XML_STATUS_OK) return;
  if (XML_Parse(p, markup.data(), static_cast<int>(markup.size()), XML_FALSE) != XML_STATUS_OK) {
    return;
  }
  XML_Parse(p, "</root>", 7, XML_TRUE);
}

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

std::string normalizeParagraph(std::string_view text) {
  // Split at each line break that directly precedes a bullet; each piece collapses its
  // white space on its own, so white space before such a break goes too.
  std::string out;
  size_t start = 0;
  while (true) {
    size_t brk = text.find(std::string("\n").append(kBullet), start);
    const std::string_view piece = text.substr(start, brk == std::string_view::npos ? brk : brk - start);
    if (start > 0) out += '\n';
    out += platform::Join(platform::Fields(piece), " ");
    if (brk == std::string_view::npos) break;
    start = brk + 1;
  }
  return std::string(TrimSpace(out));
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
    while (!head.empty() && std::string_view(" \t,.;:").find(head.back()) != std::string_view::npos) {
      head.remove_suffix(1);
    }
    summary = std::string(head);
    summary += kEllipsis;
  }
  return {std::move(summary), std::move(text)};
}

}  // namespace vendaro::appstream
