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

}  // namespace
}  // namespace vendaro::platform
