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

std::future<ReplyPlaces::Place> TakeBeside(std::shared_ptr<ReplyPlaces> places, Context ctx) {
  return std::async(std::launch::async, [places, ctx] { return places->Take(ctx, Bound(kBound)); });
}

// The places are given in the order they were asked for, each as soon as one is given back;
// no one waits beyond their context or their bound.
TEST(ReplyPlacesTest, AFullSetOfPlacesMakesCallersWaitInTurn) {
  auto places = std::make_shared<ReplyPlaces>(2);
  auto a = places->Take(Context::Background());
  auto b = places->Take(Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(places->Held(), 2u);
  EXPECT_EQ(places->Take(Context::Background(), 0ms), nullptr);

  auto first = TakeBeside(places, Context::Background());
  ASSERT_TRUE(tests::WaitFor([&] { return places->Waiting() == 1; }));
  auto second = TakeBeside(places, Context::Background());
  ASSERT_TRUE(tests::WaitFor([&] { return places->Waiting() == 2; }));
  a.reset();
  auto got = first.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(places->Waiting(), 1u);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  b.reset();
  auto got_too = second.get();
  EXPECT_TRUE(got_too);

  // Given up on: no place, and no one's turn is kept.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto given_up = TakeBeside(places, ctx);
  ASSERT_TRUE(tests::WaitFor([&] { return places->Waiting() == 1; }));
  cancel();
  EXPECT_EQ(given_up.get(), nullptr);
  EXPECT_EQ(places->Waiting(), 0u);
  got.reset();
  EXPECT_TRUE(places->Take(Context::Background(), 0ms));
  got_too.reset();

  // A place that outlives its set gives nothing back to it.
  auto kept = places->Take(Context::Background(), 0ms);
  places.reset();
  kept.reset();
}

}  // namespace
}  // namespace vendaro::platform::bus
