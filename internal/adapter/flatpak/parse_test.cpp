/*
 * Checks parseSize over a table of inputs and on unreadable numbers, then the line, column and
 * pair splitters.
 */
#include "internal/adapter/flatpak/parse.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vendaro::flatpak {
namespace {

// Each expected value traces through parseSize: "1.5 kB" is 1.5 × 1024 = 1536, "7 parsecs" keeps
// the factor 1, and " 4 b " trims to "4 b", whose unknown unit leaves 4.
TEST(ParseSizeTest, Sizes) {
  struct Case {
    std::string text;
    int64_t bytes;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"?", 0},
      {"  ", 0},
      {"1.5 kB", 1536},
      {"2 MiB", 2097152},
      {"3 TB", 3LL * 1024 * 1024 * 1024 * 1024},
      {"8.3 MB", 8703180},
      {"12", 12},
      {"7 parsecs", 7},
      {"7.2\u00a0kB", 7372},  // the tool separates number and unit by a no-break space
      {"1 GiB", 1073741824},
      {"512 bytes", 512},
      {" 4 b ", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseSize(c.text);
    // An ASSERT ends the whole test at the first failing case, after printing the parse error.
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST(ParseSizeTest, Unreadable) {
  EXPECT_EQ(parseSize("abc kB").error().What(),
            "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  // 1e400 overflows a double and fails inside parseFloat; "inf" parses but then fails the
  // finiteness check.
  EXPECT_FALSE(parseSize("1e400 kB").has_value());
  EXPECT_FALSE(parseSize("inf TB").has_value());
}

TEST(SplitTest, LinesColumnsAndPairs) {
  // The pieces "\t" and "b\t" trim to "" and "b", and the empty pieces are dropped.
  EXPECT_EQ(splitLines("\n  a \n\n\t\nb\t\n  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitLines(" \n ").empty());

  // The doubled tab leaves an empty third column, and the spaces around Name are kept.
  const auto row = splitColumns("id\t Name \t\tlast");
  EXPECT_EQ(row, (std::vector<std::string>{"id", " Name ", "", "last"}));
  EXPECT_EQ(column(row, 1), " Name ");
  EXPECT_EQ(column(row, 9), "");

  struct Case {
    std::string line;
    bool pair;
    std::string key, value;
  } cases[] = {
      {"ID: org.x.App", true, "ID", "org.x.App"},
      {"  Installed :  8.3 MB ", true, "Installed", "8.3 MB"},
      {"Date: 2024-01-01 10:00:00 +0000", true, "Date", "2024-01-01 10:00:00 +0000"},
      {":no key", false, "", ""},
      {"no pair", false, "", ""},
      {"Empty:", true, "Empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto kv = splitKV(c.line);
    // A wrong presence stops the test here, before kv is read.
    ASSERT_EQ(kv.has_value(), c.pair);
    if (kv) {
      EXPECT_EQ(kv->first, c.key);
      EXPECT_EQ(kv->second, c.value);
    }
  }
}

}  // namespace
}  // namespace vendaro::flatpak
