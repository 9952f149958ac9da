#include "internal/platform/bus/reply_places.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "internal/platform/test_waits.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::platform::bus {
namespace {

using namespace std::chrono_literals;
using test_waits::Bound;
using test_waits::kBound;

constexpr uid_t kUser = 1000;
constexpr uid_t kOtherUser = 1001;

std::future<ReplyPlaces::Place> TakeBeside(std::shared_ptr<ReplyPlaces> places, Context ctx,
                                           uid_t uid = kUser) {
  return std::async(std::launch::async,
                    [places, ctx, uid] { return places->Take(ctx, uid, Bound(kBound)); });
}

// The places are given in the order they were asked for, each as soon as one is given back;
// no one waits beyond their context or their bound.
TEST(ReplyPlacesTest, AFullSetOfPlacesMakesCallersWaitInTurn) {
  auto places = std::make_shared<ReplyPlaces>(2);
  auto a = places->Take(Context::Background(), kUser);
  auto b = places->Take(Context::Background(), kUser);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(places->Held(kUser), 2u);
  EXPECT_EQ(places->Take(Context::Background(), kUser, 0ms), nullptr);

  auto first = TakeBeside(places, Context::Background());
  ASSERT_TRUE(tests::WaitFor([&] { return places->Waiting(kUser) == 1; }));
  auto second = TakeBeside(places, Context::Background());
  ASSERT_TRUE(tests::WaitFor([&] { return places->Waiting(kUser) == 2; }));
  a.reset();
  auto got = first.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(places->Waiting(kUser), 1u);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  b.reset();
  auto got_too = second.get();
  EXPECT_TRUE(got_too);

  // Given up on: no place, and no one's turn is kept.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto given_up = TakeBeside(places, ctx);
  ASSERT_TRUE(tests::WaitFor([&] { return places->Waiting(kUser) == 1; }));
  cancel();
  EXPECT_EQ(given_up.get(), nullptr);
  EXPECT_EQ(places->Waiting(kUser), 0u);
  got.reset();
  EXPECT_TRUE(places->Take(Context::Background(), kUser, 0ms));
  got_too.reset();

  // A place that outlives its set gives nothing back to it.
  auto kept = places->Take(Context::Background(), kUser, 0ms);
  places.reset();
  kept.reset();
}

// Each user has places of its own: one user's full set and its waiting calls make no other
// user's call wait, and a user that holds and awaits nothing is forgotten.
TEST(ReplyPlacesTest, OneUsersFullPlacesMakeNoOtherUserWait) {
  auto places = std::make_shared<ReplyPlaces>(1);
  auto held = places->Take(Context::Background(), kUser);
  ASSERT_TRUE(held);
  auto waiting = TakeBeside(places, Context::Background());
  ASSERT_TRUE(tests::WaitFor([&] { return places->Waiting(kUser) == 1; }));

  for (std::optional<uid_t> other : {std::optional<uid_t>(kOtherUser), std::optional<uid_t>()}) {
    auto own = places->Take(Context::Background(), other, 0ms);
    EXPECT_TRUE(own);
    EXPECT_EQ(places->Held(other), 1u);
    own.reset();
    EXPECT_EQ(places->Held(other), 0u);
  }
  EXPECT_EQ(places->Held(kUser), 1u);
  held.reset();
  held = waiting.get();
  EXPECT_TRUE(held);
  held.reset();
  EXPECT_EQ(places->Held(kUser), 0u);
  EXPECT_EQ(places->Waiting(kUser), 0u);
}

}  // namespace
}  // namespace vendaro::platform::bus
