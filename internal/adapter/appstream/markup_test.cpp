/*
 * Tests the conversion of markup to text: stripped text, paragraphs, one reading compared with the
 * two separate readers, white space normalization, summary cutting, and the scanner's handling of
 * each kind of token. The malformed inputs cover how reading ends early.
 */
#include "internal/adapter/appstream/markup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vendaro::appstream {
namespace {

using ::testing::ElementsAreArray;

TEST(StripDescriptionMarkup, TextWithBreaksAfterBlocks) {
  struct Case {
    std::string markup, want;
  };
  // Stripping trims only the ends. In the fourth case "<b>here</p>" closes the wrong element, so
  // reading stops and "lost" never appears.
  const std::vector<Case> cases = {
      {"", ""},
      {"<p>One &amp; two.</p><ul><li>a</li><li>b</li></ul><p>End</p>", "One & two.\na\nb\nEnd"},
      {"  <p> spaced <em>inline</em> </p>  ", "spaced inline"},
      {"<p>kept</p><p>cut <b>here</p><p>lost</p>", "kept\ncut here"},  // malformed: stops
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripDescriptionMarkup(c.markup), c.want) << c.markup;
}

TEST(ParagraphsFromMarkup, ParagraphsAndLists) {
  struct Case {
    std::string markup;
    std::vector<std::string> want;
  };
  // In the third case the list's buffer is "• \n  a \n\n• b", which normalizes to "• a\n• b"
  // because its last run ends in a break before a bullet. Empty paragraphs and text outside p are
  // dropped.
  const std::vector<Case> cases = {
      {"", {}},
      {"<p>First</p><ul><li>one</li><li>two</li></ul><p>Closing</p>",
       {"First", "• one\n• two", "Closing"}},
      {"<p>Intro\n   text  with <code>code</code></p>\n<ol>\n <li>\n  a \n</li>\n "
       "<li>b</li>\n</ol>",
       {"Intro text with code", "• a\n• b"}},
      {"<p></p><p>  </p>", {}},
      {"outside <p>in</p> outside", {"in"}},
      {"<p>ok</p><p>broken", {"ok", "broken"}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(paragraphsFromMarkup(c.markup), ElementsAreArray(c.want)) << c.markup;
}

// One reading gives what the two readers give apart, for well-formed and broken markup.
TEST(ReadDescription, EqualsBothReaders) {
  const std::string cases[] = {
      "",
      "<p>First &amp; one</p><ul><li>one</li><li>two</li></ul><p>Closing</p>",
      "<p>Intro\n   text  with <code>code</code></p>\n<ol>\n <li>\n  a \n</li>\n</ol>",
      "outside <p>in</p> outside",
      "<p>kept</p><p>cut <b>here</p><p>lost</p>",
      "<p>ok</p><p>broken",
      "plain text",
  };
  for (const auto& markup : cases) {
    const auto both = readDescription(markup);
    EXPECT_EQ(both.plain, stripDescriptionMarkup(markup)) << markup;
    EXPECT_THAT(both.paragraphs, ElementsAreArray(paragraphsFromMarkup(markup))) << markup;
  }
}

TEST(NormalizeParagraph, BulletBreaksStay) {
  EXPECT_EQ(normalizeParagraph("  a \t\n b  "), "a b");
  EXPECT_EQ(normalizeParagraph("• a  \n• b\n \u2022 c"), "• a\n• b • c");
  // A no-break space followed by an em space forms one run and becomes a single blank.
  EXPECT_EQ(normalizeParagraph("x\u00a0\u2003y"), "x y");
}

TEST(SplitSummary, CutsTheFirstParagraph) {
  struct Case {
    std::string markup;
    size_t max;
    std::string summary, text;
  };
  // In the first case, index 19 is a blank and 19 > 10, so the cut is at 19. The second case has
  // no blank in its first 20 bytes and cuts at 20. With ten two-byte characters and max 5, byte 5
  // is a continuation byte, so the cut falls back to 4, which is two characters. In the "Line one"
  // case, the breaks between the two p elements give three line breaks in the text.
  const std::vector<Case> cases = {
      {"<p>The quick brown fox jumps over</p><p>Second</p>", 20, "The quick brown fox…",
       "The quick brown fox jumps over\nSecond"},
      {"<p>Supercalifragilistic expialidocious</p>", 20, "Supercalifragilistic…",
       "Supercalifragilistic expialidocious"},
      {"<p>The quick brown fox jumps over</p>", 0, "The quick brown fox jumps over",
       "The quick brown fox jumps over"},
      {"<p>Short.</p>", 20, "Short.", "Short."},
      {"<p>Words, more; words: yes.  and then more</p>", 25, "Words, more; words: yes…",
       "Words, more; words: yes.  and then more"},
      {"<p>Line one</p>\n\n<p>Line two</p>", 0, "Line one", "Line one\n\n\nLine two"},
      {"<p>ääääääääää</p>", 5, "ää…", "ääääääääää"},  // never inside a character
      {"", 10, "", ""},
  };
  for (const auto& c : cases) {
    const auto [summary, text] = SplitSummary(c.markup, c.max);
    EXPECT_EQ(summary, c.summary) << c.markup;
    EXPECT_EQ(text, c.text) << c.markup;
  }
}

TEST(StripDescriptionMarkup, Tokens) {
  struct Case {
    std::string markup, want;
  };
  // Each malformed case keeps the text before the bad token. Trimming removes the blank left
  // before it, so "x &unknown; y" gives "x".
  const std::vector<Case> cases = {
      {"<p>&lt;a&gt; &quot;q&quot; &apos;s&apos; &#65;&#x42;&#x20AC;</p>", "<a> \"q\" 's' AB€"},
      {"<p>a<!-- hidden <p>x</p> -->b<?pi data?><![CDATA[<c>&amp;]]></p>", "ab<c>&amp;"},
      {"<p class=\"x\" data-n='1'>attr</p><br/><p>after</p>", "attr\nafter"},
      {"<p>one\r\ntwo\rthree</p>", "one\ntwo\nthree"},
      {"<p>x &unknown; y</p>", "x"},
      {"<p>x & y</p>", "x"},
      {"<p>x &#0; y</p>", "x"},
      {"<p>a</li>b</p>", "a"},
      {"<p>a<b c=d>b</b></p>", "a"},
      {"<p>a<b c=\"<\">b</b></p>", "a"},
      {"<p>a<!DOCTYPE x>b</p>", "a"},
      {"<p>unclosed <em>em", "unclosed em"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripDescriptionMarkup(c.markup), c.want) << c.markup;
}

}  // namespace
}  // namespace vendaro::appstream
