// Every query of a backend runs under a deadline of its own: a backend that stalls counts as
// failed for that request, is logged with its name, and the others answer as usual.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/core/service/fanout.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/testkit/testkit.hpp"

namespace vendaro::service {
namespace {

using testkit::bg;
using testkit::FacadeFixture;
using testkit::NewFake;

using Backend = testkit::Fake<testkit::WithCategories, testkit::WithAddons>;

struct Case {
  const char* query;   // as logged
  const char* method;  // the backend call that stalls
  // Runs the request; true when the answer holds what "fast" gave and nothing of "slow".
  std::function<bool(FacadeFixture&)> ask;
  bool refresh_deadline = false;
};

api::CategoryCount Category(const std::string& app) {
  api::CategoryCount c;
  c.Name = "Game";
  c.Apps = {app};
  return c;
}

std::shared_ptr<Backend> Filled(const std::string& name) {
  auto b = std::make_shared<Backend>(name);
  b->SetHits({testkit::Hit(name, name + ".app", "App")});
  b->SetInstalled({testkit::InstalledEntry(name, name + ".app")});
  api::UpdateInfo u;
  u.PackageID = name + ".app";
  u.Backend = name;
  b->SetUpdates({u});
  b->SetCategories({Category(name + ".app")});
  return b;
}

template <class List>
bool OnlyFast(const List& list) {
  if (!list || !list->has_value() || (*list)->size() != 1) return false;
  return (**list)[0].Backend == "fast";
}

TEST(QueryDeadlineTest, AStalledBackendFailsForThatRequestOnlyAndIsLogged) {
  const Case cases[] = {
      {"search", "Search",
       [](FacadeFixture& f) { return OnlyFast(f.vendaro->Search(bg(), "App")); }},
      {"installed list", "ListInstalled",
       [](FacadeFixture& f) { return OnlyFast(f.vendaro->ListInstalled(bg())); }},
      {"update check", "CheckUpdates",
       [](FacadeFixture& f) { return OnlyFast(f.vendaro->CheckUpdates(bg())); }, true},
      {"categories", "ListCategories",
       [](FacadeFixture& f) {
         auto c = f.vendaro->ListCategories(bg());
         return c && c->has_value() && (*c)->size() == 1 &&
                (**c)[0].Apps == std::vector<std::string>{"fast.app"};
       }},
      {"refresh", "Refresh",
       [](FacadeFixture& f) {
         auto st = f.vendaro->Refresh(bg());
         return !st && st.error().What() == "slow: context deadline exceeded";
       },
       true},
      {"clean", "Clean",
       [](FacadeFixture& f) {
         auto st = f.vendaro->Clean(bg());
         return !st && st.error().What() == "slow: context deadline exceeded";
       },
       true},
      {"details", "GetDetails",
       [](FacadeFixture& f) {
         auto d = f.vendaro->GetDetails(bg(), "slow.app", "slow");
         return !d && platform::Is(d.error(), platform::ErrDeadlineExceeded());
       },
       false},
      {"add-ons", "ListAddons",
       [](FacadeFixture& f) {
         auto a = f.vendaro->ListAddons(bg(), "slow.app", "slow");
         return !a && platform::Is(a.error(), platform::ErrDeadlineExceeded());
       },
       false},
      {"repositories", "ListRepositories",
       [](FacadeFixture& f) {
         auto r = f.vendaro->ListRepositories(bg(), "slow");
         return !r && platform::Is(r.error(), platform::ErrDeadlineExceeded());
       },
       false},
      {"add repository", "AddRepository",
       [](FacadeFixture& f) {
         auto r = f.vendaro->AddRepository(bg(), "slow", "beta", "https://beta.example/repo");
         return !r && platform::Is(r.error(), platform::ErrDeadlineExceeded());
       },
       true},
      {"remove repository", "RemoveRepository",
       [](FacadeFixture& f) {
         auto r = f.vendaro->RemoveRepository(bg(), "slow", "beta");
         return !r && platform::Is(r.error(), platform::ErrDeadlineExceeded());
       },
       true},
      {"backend info", "Info",
       [](FacadeFixture& f) {
         auto l = f.vendaro->ListBackends(bg());
         return l && l->has_value() && (*l)->size() == 2 && (**l)[0].Backend == "fast" &&
                (**l)[0].Available && (**l)[1].Backend == "slow" && !(**l)[1].Available;
       }},
      {"backend info", "Info",
       [](FacadeFixture& f) {
         // Without a backend named, the first available one of the rules is chosen.
         api::Priority rules;
         rules.Default.Order = {"slow", "fast"};
         f.priority->SetRules(rules);
         auto id = f.vendaro->Install(bg(), "some.app", "");
         if (!id) return false;
         auto op = f.ops->Get(*id);
         return op && op->Backend == "fast";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FacadeFixture f;
    // Long enough for the other backend to answer on a loaded machine.
    const auto short_limit = std::chrono::milliseconds(500);
    // The other deadline stays long: the case fails if the request takes the wrong one.
    f.vendaro->SetQueryDeadlines(c.refresh_deadline
                                     ? QueryDeadlines{std::chrono::hours(1), short_limit}
                                     : QueryDeadlines{short_limit, std::chrono::hours(1)});
    auto gate = std::make_shared<testkit::Gate>();
    auto slow = Filled("slow");
    // Stalls without looking at its context, the worst a backend can do.
    slow->OnCall(c.method, [gate](const testkit::Call&) { gate->Pass(); });
    f.vendaro->Register("fast", Filled("fast"));
    f.vendaro->Register("slow", slow);
    EXPECT_TRUE(c.ask(f));
    EXPECT_EQ(gate->Arrivals(), 1u) << "answered while the backend still stalls";
    EXPECT_FALSE(
        f.log.Find({"level=WARN", "backend missed its deadline", "backend=slow", c.query}).empty());
    gate->Open();
  }
}

// With every worker of the task pool busy, a request runs its backends one after another on
// its own thread. The request's deadline still covers all of them: once the first has used
// it up, the others are not asked, and the request answers by its deadline, not by one
// deadline per backend.
TEST(QueryDeadlineTest, BackendsRunOnTheCallersThreadShareTheRequestsDeadline) {
  auto& pool = platform::TaskPool::Default();
  auto release = std::make_shared<testkit::Gate>();
  std::size_t held = 0;
  while (pool.TrySubmit([release] { release->Pass(); })) ++held;
  ASSERT_TRUE(release->WaitArrivals(held));

  std::atomic<int> asked{0};
  const std::vector<namedBackend> backends = {{"a", nullptr}, {"b", nullptr}, {"c", nullptr}};
  auto outcomes = FanOut<int>(
      bg(), QueryLimit{"search", std::chrono::milliseconds(300)}, backends,
      [&asked](const namedBackend&, const platform::Context& ctx) -> platform::Result<int> {
        ++asked;
        (void)ctx.Sleep(std::chrono::hours(1));
        return platform::Fail(*ctx.Err());
      });
  release->Open();
  EXPECT_EQ(asked.load(), 1);
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& o : outcomes) {
    ASSERT_FALSE(o.result) << o.name;
    EXPECT_TRUE(platform::Is(o.result.error(), platform::ErrDeadlineExceeded())) << o.name;
  }
}

// A backend that keeps time by the deadline itself, as a tool run bounded by what is left
// does, fails at the deadline before the context's timer has ended the context. It still
// missed the deadline, and is logged as such, whichever of it and the request ends first.
TEST(QueryDeadlineTest, ABackendFailingByItsOwnClockAtTheDeadlineIsLogged) {
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    platform::CapturingLogger log;
    const std::vector<namedBackend> backends = {{"clocked", nullptr}};
    auto outcomes = FanOut<int>(
        bg(), QueryLimit{"search", std::chrono::milliseconds(20), log.logger().get()}, backends,
        [](const namedBackend&, const platform::Context& ctx) -> platform::Result<int> {
          while (platform::Context::Clock::now() < *ctx.Deadline()) std::this_thread::yield();
          return platform::Fail("the tool ran out of time");
        });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].result);
    EXPECT_FALSE(
        log.Find({"level=WARN", "backend missed its deadline", "backend=clocked"}).empty());
  }
}

}  // namespace
}  // namespace vendaro::service
