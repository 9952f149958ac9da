/*
 * Runs ParseFlatpakRef over table cases for headers, line endings, key case, repeated keys,
 * foreign groups and derived titles. It then runs failing input and the exact line-length limit.
 * It also checks imageBase from the OS header against tags, digests and registry ports.
 */
#include "pkg/vendaroapi/flatpakref.hpp"

#include <gtest/gtest.h>

#include "pkg/vendaroapi/os.hpp"

namespace vendaro::api {
namespace {

TEST(FlatpakRefTest, Parse) {
  struct Case {
    const char* name;
    std::string text;
    FlatpakRef want;
  } cases[] = {
      {"full",
       "[Flatpak Ref]\nName=org.example.Tool\nTitle=The Tool\nBranch=stable\n"
       "Url=https://dl.example/repo/\nSuggestRemoteName=example\nIsRuntime=false\n",
       {"org.example.Tool", "The Tool", "stable", "https://dl.example/repo/", "example", false}},
      {"lower-case header, CRLF, comments and spaces",
       "# comment\r\n; other\r\n\r\n  [flatpak ref]  \r\n  Name = org.example.Tool \r\n"
       "IsRuntime=True\r\n",
       {"org.example.Tool", "Tool", "", "", "", true}},
      {"keys in any case, later ones win",
       "[Flatpak Ref]\nNAME=org.a.One\nname=org.a.Two\nTITLE=T\nurl=u\nbranch=b\n",
       {"org.a.Two", "T", "b", "u", "", false}},
      {"title from a trailing dot",
       "[Flatpak Ref]\nName=org.example.\n",
       {"org.example.", "org.example.", "", "", "", false}},
      {"title without a dot", "[Flatpak Ref]\nName=tool", {"tool", "tool", "", "", "", false}},
      {"other groups ignored, a later ref group continues",
       "[Flatpak Ref]\nTitle=T\n[Other]\nName=wrong\nBranch=x\n[FLATPAK REF]\nName=org.b.App\n"
       "no equals sign\nIsRuntime=yes\nGPGKey==abc=\n",
       {"org.b.App", "T", "", "", "", false}},
      {"value keeps inner = and spaces",
       "[Flatpak Ref]\nName=org.c.App\nTitle= a = b \n",
       {"org.c.App", "a = b", "", "", "", false}},
  };
  for (const auto& c : cases) {
    auto got = ParseFlatpakRef(c.text);
    // ASSERT stops the whole test at the first case that fails to parse, printing that case's
    // error text.
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    // Fields are compared one by one because FlatpakRef defines no equality operator.
    EXPECT_EQ(got->Name, c.want.Name) << c.name;
    EXPECT_EQ(got->Title, c.want.Title) << c.name;
    EXPECT_EQ(got->Branch, c.want.Branch) << c.name;
    EXPECT_EQ(got->URL, c.want.URL) << c.name;
    EXPECT_EQ(got->SuggestRemoteName, c.want.SuggestRemoteName) << c.name;
    EXPECT_EQ(got->IsRuntime, c.want.IsRuntime) << c.name;
  }
}

// Each failure is checked by its full message. A Name outside the group, before any header, or
// made only of spaces all count as missing. An over-long line reports the read error even though
// Name was already found.
TEST(FlatpakRefTest, Failures) {
  const std::string missing = "not a valid flatpakref: missing [Flatpak Ref] Name";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", missing},
      {"name only in another group", "[Other]\nName=org.a.App\n[Flatpak Ref]\nTitle=A\n", missing},
      {"name before any group", "Name=org.a.App\n[Flatpak Ref]\n", missing},
      {"empty name", "[Flatpak Ref]\nName=  \n", missing},
      {"line too long", "[Flatpak Ref]\nName=org.a.App\nGPGKey=" + std::string(70000, 'A') + "\n",
       "read flatpakref: bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    auto got = ParseFlatpakRef(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().What(), c.want) << c.name;
  }

  // The limit counts the bytes before the line feed.
  const std::string prefix = "[Flatpak Ref]\nName=org.a.App\n";
  // 65535 bytes followed by a line feed fit.
  EXPECT_TRUE(ParseFlatpakRef(prefix + std::string(64 * 1024 - 1, 'x') + "\n"));
  // 65536 bytes fail even as the last line with no line feed, since the length runs to the end of
  // the text.
  EXPECT_FALSE(ParseFlatpakRef(prefix + std::string(64 * 1024, 'x')));
}

// After any digest from "@" onward is removed, a colon after the last slash is a tag and is cut.
// The colon of a registry port comes before the last slash and is kept.
TEST(ImageBaseTest, DropsDigestAndTag) {
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"org/image:stable", "org/image"},
      {"org/image@sha256:0123abcd", "org/image"},
      {"quay.io/org/image:41@sha256:ab", "quay.io/org/image"},
      {"registry:5000/image", "registry:5000/image"},
      {"registry:5000/image:beta", "registry:5000/image"},
      {"image:beta", "image"},
      {"image", "image"},
      {"", ""},
  };
  // An empty reference comes back empty.
  for (const auto& c : cases) EXPECT_EQ(imageBase(c.ref), c.want) << c.ref;
}

}  // namespace
}  // namespace vendaro::api
