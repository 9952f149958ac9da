/*
 * Tests the AppStream reader end to end through Parse, ParseFile and ParseEach, using fixture
 * files under testdata and XML built inside each test. The field tests check what a catalogue root
 * and a metainfo root yield. The error tests check each message prefix, separating gzip framing
 * faults, which are reported at open, from faults met while decoding. The bound tests feed
 * oversized or endless input and check that text, lists, components, nesting, tokens and declared
 * entities are cut or refused, with the exact error or warning. Fixture paths are relative, so the
 * tests must run with testdata in the working directory.
 */
#include "internal/adapter/appstream/parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "internal/adapter/appstream/test_fixtures.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appstream {
namespace {

using ::testing::ElementsAre;
using testing::GzipMember;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;

// Read once at static initialization; later tests gzip or split this copy rather than reading the
// file again.
const std::string kCatalogue = ReadFile("testdata/catalogue.xml");

TEST(Parse, CatalogueFields) {
  auto root = ParseFile("testdata/catalogue.xml");
  ASSERT_TRUE(root.has_value()) << root.error().What();
  EXPECT_EQ(root->XMLName, "components");
  EXPECT_EQ(root->Origin, "flathub");
  ASSERT_EQ(root->Components.size(), 3u);

  const Component& c = root->Components[0];
  EXPECT_EQ(c.XMLName, "component");
  EXPECT_EQ(c.Type, "desktop-application");
  EXPECT_EQ(c.ID, "org.example.Maps.desktop");
  ASSERT_EQ(c.Names.size(), 3u);  // the name inside <unknown> is not one
  EXPECT_EQ(c.Names[1].Lang, "de_AT");
  EXPECT_EQ(c.Names[1].Text, "Landkarten");
  EXPECT_EQ(c.Summaries[0].Text, "Find places & routes");
  ASSERT_EQ(c.Descriptions.size(), 2u);
  // Inner keeps the element's content exactly as written, leading newline and indentation
  // included.
  EXPECT_THAT(c.Descriptions[0].Inner, StartsWith("\n      <p>Maps gives you"));
  EXPECT_THAT(c.Descriptions[0].Inner, HasSubstr("<li><em>two</em></li>"));
  EXPECT_EQ(c.Descriptions[1].Inner, "<p>Karten für die ganze Welt.</p>");
  EXPECT_EQ(c.Developer.Names.size(), 2u);
  EXPECT_EQ(c.DeveloperLegacy.at(0).Text, "Legacy Name");
  EXPECT_EQ(c.ProjectGroup, "GNOME");
  EXPECT_EQ(c.ProjectLicense, "GPL-2.0-or-later");
  EXPECT_EQ(c.URLs.size(), 10u);
  ASSERT_EQ(c.Icons.size(), 5u);
  EXPECT_EQ(c.Icons[2].Type, "cached");
  EXPECT_EQ(c.Icons[2].Width, 128);
  // An icon without a width attribute reads as 0.
  EXPECT_EQ(c.Icons[0].Width, 0);
  EXPECT_THAT(c.Categories.Items, ElementsAre("Utility", "AudioVideo"));
  EXPECT_THAT(c.Keywords.Items, ElementsAre("map", "route"));
  ASSERT_EQ(c.Screenshots.Items.size(), 3u);
  EXPECT_EQ(c.Screenshots.Items[0].Images.size(), 5u);
  EXPECT_EQ(c.Screenshots.Items[0].Captions.size(), 2u);
  ASSERT_EQ(c.Releases.Items.size(), 2u);
  EXPECT_EQ(c.Releases.Items[0].Timestamp, "1698883200");
  EXPECT_EQ(c.Releases.Items[0].Descriptions.size(), 2u);
  // A release without a date attribute gives an empty string.
  EXPECT_EQ(c.Releases.Items[1].Date, "");
  EXPECT_EQ(c.ContentRating.Type, "oars-1.1");
  // Attribute and text values are not trimmed: the spaces around the value stay.
  EXPECT_EQ(c.ContentRating.Attributes.at(1).Value, " moderate ");
  EXPECT_EQ(c.Translations.size(), 2u);
  EXPECT_THAT(c.Replaces.IDs, ElementsAre("org.example.OldMaps.desktop"));
  EXPECT_EQ(c.Bundle.Type, "flatpak");
  EXPECT_EQ(c.Bundle.Ref, "app/org.example.Maps/x86_64/stable");
  EXPECT_EQ(c.Custom.Values.size(), 4u);
  EXPECT_EQ(c.Metadata.Values.at(0).Text, " example.org ");

  // Extends entries keep their surrounding spaces too, as the Metadata text does above.
  EXPECT_THAT(root->Components[1].Extends,
              ElementsAre("org.example.Maps", " org.example.Atlas.desktop "));
}

TEST(Parse, MetainfoRootGivesOneComponent) {
  std::ifstream in("testdata/metainfo.xml");
  auto root = Parse(in);
  ASSERT_TRUE(root.has_value()) << root.error().What();
  // A metainfo root carries no origin, so Origin stays empty.
  EXPECT_EQ(root->Origin, "");
  ASSERT_EQ(root->Components.size(), 1u);
  EXPECT_EQ(root->Components[0].ID, "org.example.Tool");
}

TEST(Parse, DescriptionsKeepTheirMarkupAsWritten) {
  const std::string inner =
      "<p class='x'>A &amp; B &lt;i&gt; &#233;<!-- note --></p>\n<ul><li/></ul><![CDATA[<raw>]]>";
  std::istringstream in("<component><id>a</id><description>" + inner +
                        "</description></component>");
  auto root = Parse(in);
  ASSERT_TRUE(root.has_value()) << root.error().What();
  const Component& c = root->Components.at(0);
  // The markup comes back byte for byte, with its references, comment and CDATA section unchanged.
  EXPECT_EQ(c.Descriptions.at(0).Inner, inner);
  // SummaryDescription with no locales flattens the markup to text: references are decoded, the
  // comment is dropped, the CDATA content is kept literally, and blocks are separated by newlines.
  EXPECT_EQ(c.SummaryDescription({}).second, "A & B <i> \u00e9\n\n\n<raw>");
}

TEST(ParseFile, PlainAndGzipGiveTheSameComponents) {
  TempDir dir;
  // The split can fall inside a tag, so the reader must join consecutive gzip members into one
  // stream for the third file to parse.
  const size_t half = kCatalogue.size() / 2;
  const std::vector<std::string> files = {
      dir.Write("plain.xml", kCatalogue),
      dir.Write("one.xml.gz", GzipMember(kCatalogue)),
      dir.Write("two.xml.gz",
                GzipMember(kCatalogue.substr(0, half)) + GzipMember(kCatalogue.substr(half))),
  };
  for (const auto& f : files) {
    auto root = ParseFile(f);
    ASSERT_TRUE(root.has_value()) << f << ": " << root.error().What();
    ASSERT_EQ(root->Components.size(), 3u) << f;
    EXPECT_EQ(root->Components[2].ID, "org.example.OldMaps") << f;
  }
}

TEST(ParseFile, Errors) {
  TempDir dir;
  std::string gz = GzipMember(kCatalogue);
  std::string corrupt = gz;
  // Flips bits in bytes 40 to 79, past the 10-byte gzip header, so the header still passes and the
  // damage only shows inside the compressed data.
  for (size_t i = 40; i < 80; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  std::string bad_crc = gz;
  // The gzip trailer is a 4-byte CRC-32 followed by a 4-byte length; size minus 6 lands inside the
  // CRC, so only the checksum check fails.
  bad_crc[bad_crc.size() - 6] ^= 1;

  struct Case {
    std::string name, data, want;
  };
  const std::vector<Case> cases = {
      {"plain.xml.gz", kCatalogue, "gunzip {}: gzip: invalid header"},
      {"empty.xml.gz", "", "gunzip {}: EOF"},
      {"short.xml.gz", "\x1f\x8b\x08", "gunzip {}: unexpected EOF"},
      {"truncated.xml.gz", gz.substr(0, gz.size() / 2), "decode appstream xml: unexpected EOF"},
      {"corrupt.xml.gz", corrupt, "decode appstream xml: gzip: "},
      {"crc.xml.gz", bad_crc, "decode appstream xml: gzip: invalid checksum"},
      {"unclosed.xml", "<components><component><id>x</id>",
       "decode appstream xml: XML syntax error on line 1: "},
      {"bad.xml", "<components><component></components>",
       "decode appstream xml: XML syntax error on line 1: mismatched tag"},
      {"root.xml", "<applications/>",
       "decode appstream xml: expected element type <components> or <component> but have "
       "<applications>"},
      // Empty elements: their end is still reported after the failing start.
      {"width-metainfo.xml",
       "<component><id>a</id><icon type=\"cached\" width=\"64px\"/></component>",
       "decode appstream xml: strconv.ParseInt: parsing \"64px\": invalid syntax"},
      {"height.xml",
       "<component><screenshots><screenshot><image height=\" "
       "\">u</image></screenshot></screenshots></component>",
       "decode appstream xml: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"empty.xml", "", "decode appstream xml: XML syntax error on line 1: no element found"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write(c.name, c.data);
    auto root = ParseFile(path);
    ASSERT_FALSE(root.has_value()) << c.name;
    // Each want is a format string whose {} takes the path. It goes through fmt::runtime because
    // it is not a literal, and StartsWith is used because the parser detail after the prefix
    // varies.
    EXPECT_THAT(root.error().What(), StartsWith(fmt::format(fmt::runtime(c.want), path))) << c.name;
  }
  auto missing = ParseFile(dir.path() + "/missing.xml");
  ASSERT_FALSE(missing.has_value());
  // A missing file reports both the read and the open, and the error still classifies as
  // not-exist.
  EXPECT_EQ(missing.error().What(), "read " + dir.path() + "/missing.xml: open " + dir.path() +
                                        "/missing.xml: no such file or directory");
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
}

// In a catalogue a malformed size drops its own component only; the others stay.
TEST(Parse, MalformedAttributeSkipsOnlyItsComponent) {
  // Each bad component sits between two good ones; the parse must still succeed and keep a and c,
  // in order.
  for (const std::string bad : {
           "<component><id>b</id><icon type=\"cached\" width=\"64px\">b.png</icon></component>",
           "<component><id>b</id><screenshots><screenshot><image width=\"x\"/></screenshot>"
           "</screenshots></component>",
       }) {
    std::istringstream in("<components><component><id>a</id></component>" + bad +
                          "<component><id>c</id></component></components>");
    auto root = Parse(in);
    ASSERT_TRUE(root.has_value()) << bad << ": " << root.error().What();
    std::vector<std::string> ids;
    for (const auto& c : root->Components) ids.push_back(c.ID);
    EXPECT_THAT(ids, ElementsAre("a", "c")) << bad;
  }
}

// Every text field is cut at 64 KiB, before a character it would split.
TEST(Parse, TextFieldsAreBounded) {
  const std::size_t limit = 64 * 1024;
  // "é" is two bytes: an odd prefix puts a character across the limit.
  const std::string long_text = "x" + [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "\u00e9";
    return s;
  }();
  std::istringstream in("<components><component><id>a</id><name>" + long_text +
                        "</name><summary>short</summary><description><p>" + long_text +
                        "</p></description></component></components>");
  auto root = Parse(in);
  ASSERT_TRUE(root.has_value()) << root.error().What();
  const Component& c = root->Components.at(0);
  ASSERT_EQ(c.Names.size(), 1u);
  // Worked: "x" takes byte 0 and each "é" takes two bytes, so 32,767 of them end at byte 65,535.
  // The next one would span bytes 65,535 and 65,536, so the name stops at 65,535 bytes, the limit
  // minus one.
  EXPECT_EQ(c.Names[0].Text, long_text.substr(0, limit - 1));
  EXPECT_EQ(c.Summaries.at(0).Text, "short");
  ASSERT_EQ(c.Descriptions.size(), 1u);
  const std::string& markup = c.Descriptions[0].Inner;
  // Where the description's cut falls depends on where its characters sit in the markup, so either
  // length is allowed; the result must still be valid UTF-8.
  EXPECT_LE(markup.size(), limit);
  EXPECT_GE(markup.size(), limit - 1);
  EXPECT_TRUE(platform::ValidUTF8(markup));
  EXPECT_TRUE(markup.starts_with("<p>x\u00e9")) << markup.substr(0, 20);
}

// A catalogue bomb: one component of countless list items and maximal fields is cut to its
// bounds as a whole (each list to 1,000 items, everything to 1 MiB), with a warning naming
// it; the component after it is read in full.
TEST(Parse, AComponentIsBoundedAsAWhole) {
  const std::size_t kComponentLimit = 1024 * 1024;
  const std::string big(64 * 1024, 'k');
  std::string bomb = "<component><id>org.example.Bomb</id><name>Bomb</name><releases>";
  // 3,000 releases meet a 1,000-item list bound; the last one kept is version "999", so the first
  // thousand survive, in order.
  for (int i = 0; i < 3000; ++i) bomb += "<release version=\"" + std::to_string(i) + "\"/>";
  bomb += "</releases><screenshots>";
  for (int i = 0; i < 3000; ++i)
    bomb += "<screenshot><image type=\"source\">u</image></screenshot>";
  bomb += "</screenshots>";
  for (int i = 0; i < 3000; ++i) bomb += "<translation>t" + std::to_string(i) + "</translation>";
  bomb += "<keywords>";
  // 300 keywords of 64 KiB each come to about 19 MiB. At most 16 of them fit in the 1 MiB
  // component budget, and the other fields use part of that budget, hence the bounds of 2 to 19
  // below.
  for (int i = 0; i < 300; ++i) bomb += "<keyword>" + big + "</keyword>";
  bomb += "</keywords><url type=\"homepage\">https://bomb.example/</url></component>";
  const std::string xml = "<components>" + bomb +
                          "<component><id>org.example.After</id><name>After</name><keywords>"
                          "<keyword>" +
                          big + "</keyword></keywords></component></components>";
  TempDir dir;
  // Gzipped, so the bounded path runs through ParseFileEach and the gzip reader.
  const std::string path = dir.Write("bomb.xml.gz", GzipMember(xml));
  platform::CapturingLogger log;
  std::vector<Component> got;
  auto root = ParseFileEach(
      path, [&](Component&& c) { got.push_back(std::move(c)); }, nullptr, log.logger().get());
  ASSERT_TRUE(root.has_value()) << root.error().What();
  // Both components reach the sink: the bomb is cut, not dropped.
  ASSERT_EQ(got.size(), 2u);

  const Component& c = got[0];
  EXPECT_EQ(c.ID, "org.example.Bomb");
  EXPECT_EQ(c.Releases.Items.size(), 1000u);
  EXPECT_EQ(c.Releases.Items.back().Version, "999");
  EXPECT_EQ(c.Screenshots.Items.size(), 1000u);
  EXPECT_EQ(c.Translations.size(), 1000u);
  size_t text = 0;
  for (const auto& k : c.Keywords.Items) text += k.size();
  EXPECT_GT(c.Keywords.Items.size(), 1u);
  EXPECT_LT(c.Keywords.Items.size(), 20u);
  EXPECT_LT(text, kComponentLimit);
  EXPECT_TRUE(c.URLs.empty()) << "nothing is kept once the component is full";

  const Component& after = got[1];
  EXPECT_EQ(after.ID, "org.example.After");
  EXPECT_EQ(after.Names.at(0).Text, "After");
  // The same 64 KiB keyword is kept whole here, so the budget starts afresh with each component.
  EXPECT_EQ(after.Keywords.Items, std::vector<std::string>{big});

  const auto lines = log.Lines();
  // One warning covers the whole component and lists every kind of cut, rather than one warning
  // per dropped item.
  ASSERT_EQ(lines.size(), 1u) << platform::Join(lines, "\n");
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"appstream component cut to its bounds\" "
                                  "component=org.example.Bomb "
                                  "cut=\"releases, screenshots, translations, text, keywords, "
                                  "urls\""));
}

// Bytes made on demand: a head, then filler repeated without end.
class EndlessReader : public ByteReader {
 public:
  EndlessReader(std::string head, std::string filler)
      : head_(std::move(head)), filler_(std::move(filler)) {}
  // Read always fills all n bytes and never reports the end of input, so only a parser bound can
  // stop the parse. The filler must be non-empty, because its size divides the position.
  platform::Result<size_t> Read(char* buf, size_t n) override {
    size_t out = 0;
    while (out < n) {
      const std::string& src = pos_ < head_.size() ? head_ : filler_;
      // Worked: the head "<components>" is 12 bytes and the component filler is 33. A read of 100
      // takes 12 bytes from the head, then 33, 33 and 22 from the filler, leaving pos_ at 100; the
      // next read starts at filler offset 88 % 33 = 22.
      const size_t at = pos_ < head_.size() ? pos_ : (pos_ - head_.size()) % filler_.size();
      const size_t take = std::min(n - out, src.size() - at);
      std::memcpy(buf + out, src.data() + at, take);
      out += take;
      pos_ += take;
    }
    return out;
  }

 private:
  std::string head_, filler_;
  // Counts every byte served, head included, across calls.
  size_t pos_ = 0;
};

// A whole document is bounded too: in the XML it inflates to and in its components.
TEST(Parse, ADocumentIsBoundedAsAWhole) {
  const struct {
    std::string filler, want;
  } cases[] = {
      {std::string(4096, ' '), "decode appstream xml: document larger than 256 MiB"},
      {"<component><id>x</id></component>", "decode appstream xml: more than 100000 components"},
  };
  for (const auto& c : cases) {
    EndlessReader in("<components>", c.filler);
    size_t n = 0;
    auto root = ParseEach(in, [&](Component&&) { ++n; });
    ASSERT_FALSE(root.has_value()) << c.want;
    EXPECT_EQ(root.error().What(), c.want);
    // The sink never receives more components than the bound before the failure.
    EXPECT_LE(n, 100000u);
  }
}

TEST(Parse, WhatFollowsTheRootIsNotRead) {
  // The unclosed "<trailing" would be a syntax error if it were read; reading stops at the root's
  // end tag.
  std::istringstream in("<component><id>a</id></component><trailing");
  auto root = Parse(in);
  ASSERT_TRUE(root.has_value()) << root.error().What();
  EXPECT_EQ(root->Components.at(0).ID, "a");
}

// Entities a document declares itself are refused before one is expanded: references to a
// long one in an attribute would otherwise be held expanded at once, a hundred times the size
// of the input. The predefined entities, character references and a DOCTYPE without
// declarations still read as before.
TEST(Parse, DeclaredEntitiesAreRefused) {
  const std::string refs = [] {
    std::string s;
    // 50 references to a 1,000-byte entity would expand to 50,000 bytes from 150 bytes of
    // references.
    for (int i = 0; i < 50; ++i) s += "&a;";
    return s;
  }();
  const std::string decl = "<!DOCTYPE components [<!ENTITY a \"" + std::string(1000, 'x') + "\">]>";
  const struct {
    std::string doc;
    bool ok;
  } cases[] = {
      {decl + "<components><component type=\"" + refs + "\"><id>a</id></component></components>",
       false},
      {decl + "<components><component><id>a</id><name>" + refs + "</name></component></components>",
       false},
      {"<!DOCTYPE components [<!ENTITY % p \"x\">]><components><component><id>a</id></component>"
       "</components>",
       false},
      {"<!DOCTYPE components><components><component><id>a&amp;&#x62;</id></component>"
       "</components>",
       true},
  };
  // The parameter entity case is never referenced, so the declaration alone is what fails.
  for (const auto& c : cases) {
    std::istringstream in(c.doc);
    auto root = Parse(in);
    if (!c.ok) {
      ASSERT_FALSE(root.has_value()) << c.doc.substr(0, 80);
      EXPECT_THAT(root.error().What(),
                  StartsWith("decode appstream xml: entity declarations are not accepted"));
      continue;
    }
    ASSERT_TRUE(root.has_value()) << root.error().What();
    // "&amp;" and "&#x62;" still decode, giving "a&b".
    EXPECT_EQ(root->Components.at(0).ID, "a&b");
  }
}

// Nesting is bounded: a document of nothing but start tags would otherwise cost tens of times
// its size in open elements. Nesting to the bound, in a description too, still reads.
TEST(Parse, NestingIsBounded) {
  // Builds depth opening tags followed by the same number of closing tags.
  auto nested = [](const std::string& tag, int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<" + tag + ">";
    for (int i = 0; i < depth; ++i) s += "</" + tag + ">";
    return s;
  };
  // The root and the component are open around what a case nests.
  const struct {
    std::string inner;
    bool ok;
  } cases[] = {
      {nested("a", 254), true},
      {"<description>" + nested("em", 253) + "</description>", true},
      {nested("a", 255), false},
      {"<description>" + nested("em", 254) + "</description>", false},
  };
  // Worked: the root and the component make 2 levels, so 254 nested "a" elements reach 256 and
  // read, while 255 reach 257 and fail. The description adds one more level, so 253 "em" elements
  // is the most it takes.
  for (const auto& c : cases) {
    std::istringstream in("<components><component><id>a</id>" + c.inner +
                          "</component></components>");
    auto root = Parse(in);
    if (c.ok) {
      ASSERT_TRUE(root.has_value()) << root.error().What();
      EXPECT_EQ(root->Components.at(0).ID, "a");
    } else {
      ASSERT_FALSE(root.has_value()) << c.inner.size();
      EXPECT_EQ(root.error().What(), "decode appstream xml: elements nested deeper than 256");
    }
  }
}

// A token of many chunks fails the document: expat parses it again from its start at every
// chunk, in time square to its length. Long texts, read in pieces, still read whole.
TEST(Parse, ATokenIsBounded) {
  // 2 << 20 is 2 MiB, twice the 1024 KiB token bound.
  const std::string big(2 << 20, 'x');
  const struct {
    std::string doc;
    bool ok;
  } cases[] = {
      {"<components><component type=\"" + big + "\"><id>a</id></component></components>", false},
      {"<components><component><id>a</id><!--" + big + "--></component></components>", false},
      {"<components" + std::string(2 << 20, ' ') +
           "><component><id>a</id></component></components>",
       false},
      {"<components><component><id>a</id><description><p>" + big + "</p></description><name>" +
           big + "</name></component></components>",
       true},
  };
  // The attribute value, the comment and the whitespace inside the root start tag are each a
  // single token. Text inside p and name arrives in pieces, so 2 MiB of it still reads.
  for (const auto& c : cases) {
    std::istringstream in(c.doc);
    auto root = Parse(in);
    if (c.ok) {
      ASSERT_TRUE(root.has_value()) << root.error().What();
      EXPECT_EQ(root->Components.at(0).ID, "a");
    } else {
      ASSERT_FALSE(root.has_value()) << c.doc.substr(0, 40);
      EXPECT_EQ(root.error().What(), "decode appstream xml: a token longer than 1024 KiB");
    }
  }
}

}  // namespace
}  // namespace vendaro::appstream
