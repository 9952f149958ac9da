#include "internal/adapter/appstream/sink_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/gate.hpp"

namespace vendaro::appstream {
namespace {

Component Numbered(int i) {
  Component c;
  c.ID = "org.example.App" + std::to_string(i);
  return c;
}

TEST(SinkAhead, HandsEveryComponentOnInOrder) {
  for (size_t depth : {size_t{1}, size_t{3}, size_t{64}}) {
    std::vector<std::string> got;
    SinkAhead ahead([&](Component&& c) { got.push_back(c.ID); }, depth);
    std::vector<std::string> want;
    for (int i = 0; i < 200; ++i) {
      want.push_back(Numbered(i).ID);
      ahead.sink()(Numbered(i));
    }
    ahead.Finish();
    EXPECT_EQ(got, want) << depth;
  }
}

// While the sink is held at its first component, no more than depth wait behind it.
TEST(SinkAhead, HoldsNoMoreThanItsDepth) {
  constexpr size_t kDepth = 3;
  constexpr int kCount = 40;
  testkit::Gate first, handed;
  handed.Open();
  std::atomic<size_t> taken = 0, most_ahead = 0;
  SinkAhead ahead(
      [&](Component&&) {
        const size_t i = taken++;
        if (i == 0) {
          ASSERT_TRUE(first.Pass());
        }
        // Components handed over beyond this one and those before it (the count of those
        // handed over may lag behind a hand-over that has returned, never run ahead of it).
        const size_t handed_now = handed.Arrivals();
        if (handed_now > i + 1 && handed_now - (i + 1) > most_ahead) {
          most_ahead = handed_now - (i + 1);
        }
      },
      kDepth);
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      ahead.sink()(Numbered(i));
      ASSERT_TRUE(handed.Pass());
    }
  });
  ASSERT_TRUE(handed.WaitArrivals(1 + kDepth));
  first.Open();
  producer.join();
  ahead.Finish();
  EXPECT_EQ(taken.load(), static_cast<size_t>(kCount));
  EXPECT_LE(most_ahead.load(), kDepth);
  EXPECT_EQ(handed.Arrivals(), static_cast<size_t>(kCount));
}

TEST(SinkAhead, WhatTheSinkThrowsReachesFinishAndEndsTheHandingOn) {
  int calls = 0;
  SinkAhead ahead(
      [&](Component&& c) {
        ++calls;
        if (c.ID == Numbered(2).ID) throw std::runtime_error("no room");
      },
      2);
  for (int i = 0; i < 50; ++i) ahead.sink()(Numbered(i));
  try {
    ahead.Finish();
    FAIL() << "Finish did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no room");
  }
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace vendaro::appstream
