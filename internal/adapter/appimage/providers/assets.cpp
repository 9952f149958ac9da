// Asset choice: shell-style name patterns and the architecture preference.
#include <glib.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "internal/adapter/appimage/providers/shared.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

namespace {

// Code points of a text; each invalid byte becomes U+FFFD on its own.
std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char* p = s.data() + i;
    const gssize left = static_cast<gssize>(s.size() - i);
    const gunichar c = g_utf8_get_char_validated(p, left);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += static_cast<char32_t>(c);
    i += static_cast<size_t>(g_utf8_next_char(p) - p);
  }
  return out;
}

struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  char32_t ch = 0;
  bool negated = false;
  // A class's ranges, sorted and apart from each other (Seal), so that a long class costs a
  // character only a binary search.
  std::vector<std::pair<char32_t, char32_t>> ranges;

  void Seal() {
    std::erase_if(ranges, [](const auto& r) { return r.first > r.second; });  // match nothing
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<char32_t, char32_t>> merged;
    for (const auto& r : ranges) {
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    ranges = std::move(merged);
  }

  bool Matches(char32_t c) const {
    switch (kind) {
      case kLiteral:
        return c == ch;
      case kAny:
        return c != U'/';
      case kStar:
        return c != U'/';
      case kClass: {
        const auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                            [](char32_t v, const auto& r) { return v < r.first; });
        const bool in = after != ranges.begin() && c <= std::prev(after)->second;
        return in != negated;
      }
    }
    return false;
  }
};

// The pattern as tokens, or nothing when it is malformed.
std::optional<std::vector<Token>> Compile(const std::u32string& p) {
  std::vector<Token> out;
  size_t i = 0;
  // One class character, with a backslash quoting the next; '-' and ']' must be quoted.
  auto class_char = [&](char32_t& c) {
    if (i >= p.size() || p[i] == U'-' || p[i] == U']') return false;
    if (p[i] == U'\\') {
      if (++i >= p.size()) return false;
    }
    c = p[i++];
    return i < p.size();
  };
  while (i < p.size()) {
    Token t;
    const char32_t c = p[i++];
    if (c == U'*') {
      t.kind = Token::kStar;
      if (!out.empty() && out.back().kind == Token::kStar) continue;
    } else if (c == U'?') {
      t.kind = Token::kAny;
    } else if (c == U'\\') {
      if (i >= p.size()) return std::nullopt;
      t.ch = p[i++];
    } else if (c == U'[') {
      t.kind = Token::kClass;
      if (i < p.size() && p[i] == U'^') {
        t.negated = true;
        ++i;
      }
      while (true) {
        if (i >= p.size()) return std::nullopt;
        if (p[i] == U']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0, hi = 0;
        if (!class_char(lo)) return std::nullopt;
        hi = lo;
        if (p[i] == U'-') {
          ++i;
          if (!class_char(hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      t.Seal();
    } else {
      t.ch = c;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The whole name against the tokens, in time proportional to their product.
bool MatchTokens(const std::vector<Token>& tokens, const std::u32string& name) {
  // row[j]: the tokens so far match the first j characters.
  std::vector<char> row(name.size() + 1, 0), next(name.size() + 1, 0);
  row[0] = 1;
  for (const auto& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j <= name.size(); ++j) {
      if (t.kind == Token::kStar) {
        next[j] = row[j] || (j > 0 && next[j - 1] && t.Matches(name[j - 1]));
      } else {
        next[j] = j > 0 && row[j - 1] && t.Matches(name[j - 1]);
      }
    }
    row.swap(next);
  }
  return row[name.size()] != 0;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool IsX8664(std::string_view lower) {
  return Contains(lower, "x86_64") || Contains(lower, "amd64");
}
bool IsARM(std::string_view lower) { return Contains(lower, "arm") || Contains(lower, "aarch"); }

}  // namespace

struct assetPattern::compiled {
  std::vector<Token> tokens;
  size_t fixed = 0;  // tokens that take exactly one character: all but "*"
};

assetPattern::assetPattern(std::string_view pattern) : any_appimage_(pattern.empty()) {
  if (any_appimage_) return;
  auto tokens = Compile(CodePoints(platform::ToLower(pattern)));
  if (!tokens) return;
  auto c = std::make_unique<compiled>();
  c->fixed = static_cast<size_t>(std::count_if(
      tokens->begin(), tokens->end(), [](const Token& t) { return t.kind != Token::kStar; }));
  c->tokens = std::move(*tokens);
  compiled_ = std::move(c);
}

assetPattern::~assetPattern() = default;
assetPattern::assetPattern(assetPattern&&) noexcept = default;

bool assetPattern::Matches(std::string_view name) const {
  if (name.size() > kMaxAssetName) return false;
  const std::string lname = platform::ToLower(name);
  if (any_appimage_) {
    return std::string_view(lname).ends_with(".appimage") ||
           std::string_view(lname).ends_with(".appimage.zsync");
  }
  if (!compiled_) return false;
  const std::u32string chars = CodePoints(lname);
  // Every token but "*" takes one character: a pattern with more of them than the name has
  // characters cannot match, and one with fewer is at most twice the name's length.
  if (compiled_->fixed > chars.size()) return false;
  return MatchTokens(compiled_->tokens, chars);
}

bool matchAssetPattern(std::string_view pattern, std::string_view name) {
  return assetPattern(pattern).Matches(name);
}

bool preferAsset(std::string_view a, std::string_view b) {
  const std::string la = platform::ToLower(a), lb = platform::ToLower(b);
  const bool a64 = IsX8664(la), b64 = IsX8664(lb);
  if (a64 && !b64) return true;
  if (b64 && !a64) return false;
  return IsARM(lb) && !IsARM(la);
}

std::optional<size_t> pickBestAsset(const std::vector<std::string>& names,
                                    std::string_view pattern) {
  const assetPattern compiled(pattern);
  std::optional<size_t> choice;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!compiled.Matches(names[i])) continue;
    if (!choice || preferAsset(names[i], names[*choice])) choice = i;
  }
  return choice;
}

}  // namespace vendaro::appimage::providers
