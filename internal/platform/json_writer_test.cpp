// The streamed writer gives the bytes DumpJson gives for the same value.
#include "internal/platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "internal/platform/json.hpp"

namespace vendaro::platform {
namespace {

std::string Streamed(std::string_view s) {
  std::string out;
  JsonWriter(out).String(s);
  return out;
}

std::string Dumped(std::string_view s) { return DumpJson(Json(std::string(s))); }

TEST(JsonWriterTest, StringsAsDumpWritesThem) {
  const std::string cases[] = {
      "", "plain ascii / with slash", "quote \" backslash \\ del \x7f",
      std::string("nul \0 inside", 12), "\b\t\n\f\r\x01\x1f",
      "\xc3\xa4 \xe2\x82\xac \xf0\x9d\x84\x9e \xef\xbf\xbf \xf4\x8f\xbf\xbf",  // 2, 3, 4 bytes;
                                                                               // edges
      "\x80",                               // continuation byte alone
      "a\xc3",                              // text ends inside a sequence
      "a\xe2\x82",                          //
      "a\xf0\x9d\x84",                      //
      "\xc0\x80 \xc1\xbf",                  // overlong two-byte forms
      "\xe0\x80\x80 \xe0\x9f\xbf",          // overlong three-byte forms
      "\xed\xa0\x80 \xed\xbf\xbf",          // surrogates
      "\xf0\x80\x80\x80 \xf4\x90\x80\x80",  // overlong four-byte form; above U+10FFFF
      "\xf5\x80 \xfe \xff",                 // never a lead byte
      "\xe2\x28\xa1 \xf0\x9d\x28\x9e",      // a bad byte inside a sequence is read again
      "\xe2\x82\xe2\x82\xac",               // a new lead byte inside a sequence
  };
  for (const auto& s : cases) EXPECT_EQ(Streamed(s), Dumped(s)) << testing::PrintToString(s);
}

// Every text of one and two bytes, and many of three to six, against the library's dump.
TEST(JsonWriterTest, EveryShortTextAsDumpWritesIt) {
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string s(1, static_cast<char>(a));
      if (b >= 0) s.push_back(static_cast<char>(b));
      ASSERT_EQ(Streamed(s), Dumped(s)) << testing::PrintToString(s);
    }
  }
  // Lead bytes and the edges of the continuation ranges, where the forms differ.
  const unsigned char interesting[] = {0x00, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                       0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed,
                                       0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, sizeof interesting - 1);
  for (int n = 0; n < 200000; ++n) {
    std::string s(3 + n % 4, '\0');
    for (auto& c : s) c = static_cast<char>(interesting[pick(rng)]);
    ASSERT_EQ(Streamed(s), Dumped(s)) << testing::PrintToString(s);
  }
}

// Every byte and every escaped form at each place of a longer plain text, where the writer
// looks at eight bytes at a time.
TEST(JsonWriterTest, EveryByteWithinAPlainTextAsDumpWritesIt) {
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at <= 17; ++at) {
      std::string s = "abcdefghijklmnopqrstuvwxyz";
      s[at] = static_cast<char>(c);
      ASSERT_EQ(Streamed(s), Dumped(s)) << testing::PrintToString(s);
      s.insert(at + 1, "\xc3\xa4");
      ASSERT_EQ(Streamed(s), Dumped(s)) << testing::PrintToString(s);
    }
  }
}

TEST(JsonWriterTest, NumbersAsDumpWritesThem) {
  auto streamed = [](auto write) {
    std::string out;
    JsonWriter w(out);
    write(w);
    return out;
  };
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(streamed([v](JsonWriter& w) { w.Int(v); }), DumpJson(Json(v)));
  }
  EXPECT_EQ(streamed([](JsonWriter& w) { w.Uint(std::numeric_limits<uint64_t>::max()); }),
            DumpJson(Json(std::numeric_limits<uint64_t>::max())));
  const double doubles[] = {0.0,
                            -0.0,
                            1.0,
                            0.25,
                            0.1,
                            1.0 / 3,
                            1e-7,
                            1e-5,
                            1e15,
                            1e16,
                            1e20,
                            1.5e300,
                            5e-324,
                            123456.5,
                            -2.5,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  for (double v : doubles) {
    EXPECT_EQ(streamed([v](JsonWriter& w) { w.Double(v); }), DumpJson(Json(v))) << v;
  }
}

// A text that grows far past its first room comes out whole, and a writer that only counts
// counts exactly the bytes the writing one gives.
TEST(JsonWriterTest, CountsWhatItWrites) {
  std::vector<std::string> texts = {"plain", "quote \" nl \n ctl \x01", "bad \xff \xe2\x82"};
  for (int i = 0; i < 20000; ++i) {
    texts.push_back(std::string(static_cast<size_t>(i % 50), static_cast<char>('a' + i % 26)) +
                    "\t\xf0\x9d\x84\x9e");
  }
  const auto write = [&](JsonWriter& w) {
    w.Punct('[');
    WriteValue(w, texts);
    w.Punct(',');
    WriteValue(w, std::map<int64_t, std::string>{{64, "a"}, {-3, "\\"}});
    w.Punct(',');
    w.Double(0.1);
    w.Punct(',');
    w.Int(-42);
    w.Punct(',');
    w.Uint(7);
    w.Punct(',');
    w.Bool(false);
    w.Punct(',');
    w.Null();
    w.Punct(']');
  };
  std::string out;
  JsonWriter w(out);
  write(w);
  Json same = Json::array(
      {Json(texts), Json::object({{"-3", "\\"}, {"64", "a"}}), 0.1, -42, 7, false, nullptr});
  EXPECT_EQ(out, DumpJson(same));
  JsonWriter count;
  write(count);
  EXPECT_EQ(count.Counted(), out.size());
}

TEST(JsonWriterTest, ContainersAsDumpWritesThem) {
  std::string out;
  JsonWriter w(out);
  w.Punct('[');
  WriteValue(w, std::vector<std::string>{});
  w.Punct(',');
  WriteValue(w, std::optional<std::vector<std::string>>());
  w.Punct(',');
  WriteValue(w, std::map<int64_t, std::string>{{128, "b"}, {-3, "n"}, {64, "a"}});
  w.Punct(',');
  WriteValue(w, std::map<std::string, bool>{{"z", true}, {"a\n\xff", false}});
  w.Punct(',');
  WriteValue(w, std::optional<int64_t>(5));
  w.Punct(',');
  WriteValue(w, Boxed<int64_t>());
  w.Punct(',');
  WriteValue(w, Boxed<int64_t>(7));
  w.Punct(']');

  Json tree = Json::array();
  tree.push_back(EncodeValue(std::vector<std::string>{}));
  tree.push_back(EncodeValue(std::optional<std::vector<std::string>>()));
  tree.push_back(EncodeValue(std::map<int64_t, std::string>{{128, "b"}, {-3, "n"}, {64, "a"}}));
  tree.push_back(EncodeValue(std::map<std::string, bool>{{"z", true}, {"a\n\xff", false}}));
  tree.push_back(EncodeValue(std::optional<int64_t>(5)));
  tree.push_back(EncodeValue(Boxed<int64_t>()));
  tree.push_back(EncodeValue(Boxed<int64_t>(7)));
  EXPECT_EQ(out, DumpJson(tree));
  EXPECT_EQ(out.substr(out.size() - 8), ",null,7]");
}

}  // namespace
}  // namespace vendaro::platform
