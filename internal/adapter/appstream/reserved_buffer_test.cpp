#include "internal/adapter/appstream/reserved_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vendaro::appstream {
namespace {

// Growing past many steps keeps every byte where it was first written.
TEST(ReservedBuffer, GrowsInPlace) {
  auto b = ReservedBuffer::Reserve(0, 64 << 20);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->Append("head", 4));
  const char* const at = b->data();
  const std::string piece(100000, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(b->Append(piece.data(), piece.size()));
  EXPECT_EQ(b->data(), at);
  EXPECT_EQ(b->size(), 4 + 300 * piece.size());
  EXPECT_EQ(b->view().substr(0, 5), "headx");
  EXPECT_EQ(b->view().back(), 'x');
}

// An append that would pass the capacity is refused whole and leaves what is there.
TEST(ReservedBuffer, RefusesWhatPassesTheCapacity) {
  auto b = ReservedBuffer::Reserve(0, 10);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->Append("123456", 6));
  EXPECT_FALSE(b->Append("abcde", 5));
  EXPECT_EQ(b->view(), "123456");
  EXPECT_TRUE(b->Append("abcd", 4));
  EXPECT_EQ(b->view(), "123456abcd");
  EXPECT_FALSE(b->Append("z", 1));
  b->Truncate(3);
  EXPECT_TRUE(b->Append("z", 1));
  EXPECT_EQ(b->view(), "123z");
}

// Bytes placed in front of the start join the data in one block, which stays readable after
// the unused room is given back.
TEST(ReservedBuffer, FrontJoinsTheData) {
  auto b = ReservedBuffer::Reserve(100000, 100000);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->Append("tail", 4));
  EXPECT_EQ(b->Front(100001), nullptr);
  char* front = b->Front(5000);
  ASSERT_NE(front, nullptr);
  std::string head(5000, 'h');
  std::copy(head.begin(), head.end(), front);
  b->Shrink();
  ReservedBuffer moved = std::move(*b);
  EXPECT_EQ(std::string_view(front, 5004), head + "tail");
  EXPECT_FALSE(moved.Append("more", 4));
}

// A frozen buffer keeps its bytes, takes no more, and cannot be written: a stray write faults
// rather than changes what readers of the bytes see.
TEST(ReservedBufferDeathTest, FrozenBytesCannotChange) {
  auto b = ReservedBuffer::Reserve(0, 8 << 20);
  ASSERT_TRUE(b.has_value());
  const std::string piece(3 << 20, 'f');
  ASSERT_TRUE(b->Append(piece.data(), piece.size()));
  ASSERT_TRUE(b->Freeze());
  EXPECT_EQ(b->view(), piece);
  EXPECT_FALSE(b->Append("more", 4));
  volatile char* at = const_cast<char*>(b->data()) + piece.size() - 1;
  EXPECT_DEATH(*at = 'x', "");
  EXPECT_EQ(b->view().back(), 'f');
}

}  // namespace
}  // namespace vendaro::appstream
