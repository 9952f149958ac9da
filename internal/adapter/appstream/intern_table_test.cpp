#include "internal/adapter/appstream/intern_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vendaro::appstream {
namespace {

// Strings are found again across many growths of the table, and cutting the text back
// forgets exactly the strings past the cut.
TEST(InternTable, FindsAcrossGrowthAndForgetsPastACut) {
  InternTable table;
  std::string text;
  auto add = [&](const std::string& s) {
    const auto off = static_cast<uint32_t>(text.size());
    text += s;
    table.Add(s, off);
    return off;
  };
  EXPECT_FALSE(table.Find(text, "absent").has_value());
  for (int i = 0; i < 5000; ++i) add("s" + std::to_string(i));
  const auto cut = static_cast<uint32_t>(text.size());
  for (int i = 5000; i < 6000; ++i) add("s" + std::to_string(i));
  EXPECT_EQ(table.Find(text, "s0"), 0u);
  EXPECT_EQ(table.Find(text, "s4999"), cut - 5);
  EXPECT_TRUE(table.Find(text, "s5999").has_value());

  text.resize(cut);
  table.ForgetFrom(cut);
  EXPECT_FALSE(table.Find(text, "s5000").has_value());
  EXPECT_FALSE(table.Find(text, "s5999").has_value());
  EXPECT_EQ(table.Find(text, "s4999"), cut - 5);
  EXPECT_EQ(add("s5000"), cut);
  EXPECT_EQ(table.Find(text, "s5000"), cut);
}

}  // namespace
}  // namespace vendaro::appstream
