#include "internal/platform/fair_share.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vendaro::platform {
namespace {

// Each key in turn takes all it may; what it got and what stays free.
struct Case {
  std::size_t budget;
  std::size_t per_key;
  std::vector<std::size_t> got;  // by key, in the order they asked
  std::size_t free;
};

TEST(FairShareTest, EachKeyTakesNoMoreThanStaysFreeForTheOthers) {
  const std::vector<Case> cases = {
      {.budget = 32, .per_key = 1000, .got = {16, 8, 4, 2, 1, 1}, .free = 0},
      {.budget = 1, .per_key = 1000, .got = {1, 0}, .free = 0},
      // Nine users of sixteen checks each, and a tenth: all get a place.
      {.budget = 100, .per_key = 16, .got = {16, 16, 16, 16, 16, 10, 5, 3, 1, 1}, .free = 0},
  };
  for (const auto& c : cases) {
    FairShare<int> share(c.budget, c.per_key);
    std::vector<std::size_t> got;
    for (std::size_t key = 0; key < c.got.size(); ++key) {
      while (share.TryTake(static_cast<int>(key))) {
      }
      got.push_back(share.Held(static_cast<int>(key)));
    }
    EXPECT_EQ(got, c.got) << c.budget;
    EXPECT_EQ(c.budget - share.Total(), c.free) << c.budget;
  }
}

TEST(FairShareTest, AKeyThatHoldsNoneFindsAPlaceWhileOneIsFree) {
  FairShare<std::string> share(8);
  while (share.TryTake("a")) {
  }
  EXPECT_EQ(share.Held("a"), 4u);
  EXPECT_TRUE(share.MayTake("b"));
  // The owner's own work takes any free place, and given-back places can be taken again.
  while (share.TryTakeAny("")) {
  }
  EXPECT_EQ(share.Total(), 8u);
  EXPECT_FALSE(share.MayTake("b"));
  share.Give("a");
  EXPECT_EQ(share.Held("a"), 3u);
  EXPECT_TRUE(share.TryTake("b"));
  EXPECT_FALSE(share.TryTake("a"));
  share.Give("zzz");  // holds nothing: no change
  EXPECT_EQ(share.Total(), 8u);
}

// Keys arrive one after another and each takes all it may, until none is free: every later
// key with none still gets one, passed from the key that holds the most at that moment.
TEST(FairShareTest, ANewcomerGetsASlotFromTheFullestKey) {
  FairShare<int> share(32, 16);
  int key = 0;
  for (; share.Total() < 32; ++key) {
    EXPECT_FALSE(share.Yielder(key).has_value()) << key;  // one is free: it takes its own
    while (share.TryTake(key)) {
    }
  }
  ASSERT_EQ(share.Held(0), 16u);
  ASSERT_EQ(share.Held(1), 8u);
  for (int expected : {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) {
    auto yielder = share.Yielder(key);
    ASSERT_TRUE(yielder.has_value()) << key;
    EXPECT_EQ(*yielder, expected) << key;
    share.Pass(*yielder, key);
    EXPECT_EQ(share.Held(key), 1u);
    EXPECT_FALSE(share.Yielder(key).has_value());  // it holds one now
    EXPECT_FALSE(share.TryTake(key));
    ++key;
  }
  EXPECT_EQ(share.Held(0), 7u);
  EXPECT_EQ(share.Held(1), 7u);
  EXPECT_EQ(share.Total(), 32u);
}

TEST(FairShareTest, KeysOfOneSlotEachShutANewcomerOut) {
  FairShare<std::string> share(3);
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(share.TryTake(key));
  EXPECT_FALSE(share.Yielder("d").has_value());
  EXPECT_FALSE(share.TryTakeAny("c"));
  share.Pass("zzz", "d");  // holds nothing: no change
  EXPECT_EQ(share.Held("d"), 0u);
  share.Give("c");
  ASSERT_TRUE(share.TryTakeAny("a"));
  EXPECT_EQ(share.Yielder("d"), std::optional<std::string>("a"));
  share.Pass("a", "d");
  EXPECT_EQ(share.Held("a"), 1u);
  EXPECT_EQ(share.Held("d"), 1u);
  EXPECT_EQ(share.Total(), 3u);
  EXPECT_FALSE(share.Yielder("c").has_value());
}

}  // namespace
}  // namespace vendaro::platform
