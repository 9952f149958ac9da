#include "internal/core/service/shared_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/testkit/testkit.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::service {
namespace {

using platform::Status;

// Twenty refreshes at once run one refresh: the later callers wait for the first one's run
// and get its answer; a caller whose own context ends stops waiting with that context's
// error; a call after the run ended runs again.
TEST(SharedRunTest, CallersDuringARunWaitForItAndGetItsAnswer) {
  SharedRun shared;
  auto gate = std::make_shared<testkit::Gate>();
  std::atomic<int> runs{0};
  const auto work = [&]() -> Status {
    ++runs;
    gate->Pass();
    return platform::Fail("a: a down");
  };
  constexpr int kCallers = 20;
  std::vector<Status> answers(kCallers, platform::Ok());
  auto [gone, leave] = platform::WithCancel(platform::Context::Background());
  Status left = platform::Ok();
  {
    std::vector<std::jthread> callers;
    callers.emplace_back([&] { answers[0] = shared.Do(testkit::Background(), work); });
    ASSERT_TRUE(gate->WaitArrivals(1));
    for (int i = 1; i < kCallers; ++i) {
      callers.emplace_back([&, i] { answers[i] = shared.Do(testkit::Background(), work); });
    }
    callers.emplace_back([&, ctx = gone] { left = shared.Do(ctx, work); });
    ASSERT_TRUE(tests::WaitFor([&] { return shared.Waiters() == kCallers; }));
    leave();
    ASSERT_TRUE(tests::WaitFor([&] { return shared.Waiters() == kCallers - 1; }));
    gate->Open();
  }
  EXPECT_EQ(runs.load(), 1);
  for (const auto& st : answers) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "a: a down");
  }
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().What(), "context canceled");
  EXPECT_EQ(shared.Waiters(), 0u);
  (void)shared.Do(testkit::Background(), work);
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace vendaro::service
