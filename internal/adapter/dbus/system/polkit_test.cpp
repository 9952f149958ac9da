#include "internal/adapter/dbus/system/polkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/adapter/dbus/system/members.hpp"
#include "internal/testkit/bound.hpp"
#include "pkg/vendaroapi/errors.hpp"
#include "tests/harness/bus_client.hpp"
#include "tests/harness/polkit_mock.hpp"
#include "tests/harness/test_bus.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::dbus::system {
namespace {

namespace bus = platform::bus;
using tests::WaitFor;

constexpr const char* kAction = "io.velmora.vendaro.manage-system";

TEST(AuthorizerTest, RefusesEverythingWithoutAConnection) {
  auto authz = NewAuthorizer();
  auto st = authz->Authorize(":1.1", kAction);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "authorization unavailable");
}

TEST(AuthorizerTest, GrantsLiveUntilTheBusSaysTheCallerLeft) {
  auto tb = tests::TestBus::Start();
  ASSERT_TRUE(tb) << tb.error().What();
  auto polkit = tests::PolkitMock::Start(**tb);
  ASSERT_TRUE(polkit) << polkit.error().What();
  auto conn = (*tb)->Connect();
  ASSERT_TRUE(conn);
  auto authz = NewAuthorizer();
  authz->SetConn(*conn);
  authz->SetConn(*conn);  // the OS object hands it over again

  // Root passes without polkit and without a grant.
  ASSERT_TRUE(authz->Authorize((*conn)->UniqueName(), kAction));
  EXPECT_FALSE(authz->Held((*conn)->UniqueName(), kAction));

  auto client = tests::BusClient::Start(**tb, tests::kNobody);
  ASSERT_TRUE(client);
  auto name = (*client)->UniqueName();
  ASSERT_TRUE(name);
  auto refused = authz->Authorize(*name, kAction);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(platform::Is(refused.error(), api::ErrPermissionDenied()));
  EXPECT_FALSE(authz->Held(*name, kAction));

  ASSERT_TRUE((*polkit)->SetAllowed({kAction}));
  ASSERT_TRUE(authz->Authorize(*name, kAction));
  EXPECT_TRUE(authz->Held(*name, kAction));
  EXPECT_EQ((*polkit)->Checks().value_or(-1), 2);

  // Another client claims, straight to us, that the caller left. The sentinel after it
  // arrives on the same loop, so once it is seen the forgery was handled.
  auto rogue = (*tb)->Connect();
  ASSERT_TRUE(rogue);
  std::atomic<bool> sentinel{false};
  ASSERT_TRUE((*conn)->Subscribe({.sender = (*rogue)->UniqueName(), .member = "Sentinel"},
                                 [&](const bus::Signal&) { sentinel = true; }));
  auto forged = bus::Variant::Tuple(
      {bus::Variant::String(*name), bus::Variant::String(*name), bus::Variant::String("")});
  ASSERT_TRUE((*rogue)->Emit((*conn)->UniqueName(), bus::kBusPath, bus::kBusInterface,
                             "NameOwnerChanged", forged));
  ASSERT_TRUE((*rogue)->Emit((*conn)->UniqueName(), "/x", "org.example.Test", "Sentinel",
                             bus::Variant::Tuple({})));
  ASSERT_TRUE(WaitFor([&] { return sentinel.load(); }));
  EXPECT_TRUE(authz->Held(*name, kAction));

  // The caller really leaves.
  client->reset();
  EXPECT_TRUE(WaitFor([&] { return !authz->Held(*name, kAction); }));

  // Without polkit the check itself fails.
  polkit->reset();
  ASSERT_TRUE((*tb)->WaitForNameGone(tests::kPolkitName));
  auto other = tests::BusClient::Start(**tb, tests::kNobody);
  ASSERT_TRUE(other);
  auto failed = authz->Authorize((*other)->UniqueName().value_or(""), kAction);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().What().starts_with("polkit check: ")) << failed.error().What();
}

// A name that gets an owner keeps its grants; only losing the owner drops them. The grant is
// taken while the name has no owner (so it is no root caller), then the bus itself announces
// the name changing hands.
TEST(AuthorizerTest, OnlyANameThatLosesItsOwnerLosesItsGrants) {
  auto tb = tests::TestBus::Start();
  ASSERT_TRUE(tb) << tb.error().What();
  auto polkit = tests::PolkitMock::Start(**tb);
  ASSERT_TRUE(polkit) << polkit.error().What();
  ASSERT_TRUE((*polkit)->SetAllowed({kAction}));
  auto conn = (*tb)->Connect();
  auto owner = (*tb)->Connect();
  ASSERT_TRUE(conn && owner);
  auto authz = NewAuthorizer();
  authz->SetConn(*conn);

  const std::string name = "org.example.Held";
  ASSERT_TRUE(authz->Authorize(name, kAction));
  ASSERT_TRUE(authz->Held(name, kAction));

  // NameOwnerChanged(name, "", owner) reaches us before a signal the owner sends after its
  // RequestName came back, and both are handled in order on the loop.
  std::atomic<bool> sentinel{false};
  ASSERT_TRUE((*conn)->Subscribe({.sender = (*owner)->UniqueName(), .member = "Sentinel"},
                                 [&](const bus::Signal&) { sentinel = true; }));
  auto got = (*owner)->RequestName(name);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, bus::RequestNameReply::kPrimaryOwner);
  ASSERT_TRUE((*owner)->Emit((*conn)->UniqueName(), "/x", "org.example.Test", "Sentinel",
                             bus::Variant::Tuple({})));
  ASSERT_TRUE(WaitFor([&] { return sentinel.load(); }));
  EXPECT_TRUE(authz->Held(name, kAction));

  ASSERT_TRUE((*owner)->ReleaseName(name));
  EXPECT_TRUE(WaitFor([&] { return !authz->Held(name, kAction); }));
}

// A test bus, a polkit that never answers and an Authorizer on the bus. A test declares its
// check tasks before it, so that a failed assertion stops the mock, whose leaving ends every
// check that still waits, before the tasks are joined.
struct Unanswered {
  std::unique_ptr<tests::TestBus> bus;
  std::unique_ptr<tests::PolkitMock> polkit;
  std::shared_ptr<Authorizer> authz;
};

platform::Result<Unanswered> StartUnanswered() {
  auto tb = tests::TestBus::Start();
  if (!tb) return platform::Fail(tb.error());
  auto polkit = tests::PolkitMock::Start(**tb, tests::PolkitTemplate::kUnanswered);
  if (!polkit) return platform::Fail(polkit.error());
  auto conn = (*tb)->Connect();
  if (!conn) return platform::Fail(conn.error());
  auto authz = NewAuthorizer();
  authz->SetConn(*conn);
  return Unanswered{std::move(*tb), std::move(*polkit), authz};
}

// How many of the checks still waiting on polkit are about name.
int WaitingFor(tests::PolkitMock& polkit, const std::string& name) {
  auto waiting = polkit.Waiting();
  if (!waiting) return -1;
  return static_cast<int>(std::count(waiting->begin(), waiting->end(), name));
}

// One user floods a polkit whose dialogs nobody answers. Beyond kMaxPendingPerUser waiting
// checks that user is refused at once, another user's check still reaches polkit, and the
// waiting checks end, polkit told to cancel each, when the flooding caller leaves or a check's
// own context ends.
TEST(AuthorizerTest, OneUserCannotHoldEveryCheck) {
  constexpr int kFlood = 120;
  constexpr uid_t kOtherUser = 1;
  std::atomic<int> refused{0}, ended{0};
  std::vector<std::jthread> tasks;

  auto started = StartUnanswered();
  ASSERT_TRUE(started) << started.error().What();
  auto& [tb, polkit, authz] = *started;

  auto flooder = tests::BusClient::Start(*tb, tests::kNobody);
  ASSERT_TRUE(flooder);
  const std::string flood_name = (*flooder)->UniqueName().value_or("");
  for (int i = 0; i < kFlood; ++i) {
    tasks.emplace_back([authz, flood_name, &refused, &ended] {
      auto st = authz->Authorize(flood_name, kAction);
      if (!st && platform::Is(st.error(), api::ErrPermissionDenied())) ++refused;
      ++ended;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return refused.load() == kFlood - kMaxPendingPerUser; }))
      << refused.load();
  ASSERT_TRUE(WaitFor([&] { return WaitingFor(*polkit, flood_name) == kMaxPendingPerUser; }));

  auto other = tests::BusClient::Start(*tb, kOtherUser);
  ASSERT_TRUE(other);
  const std::string other_name = (*other)->UniqueName().value_or("");
  tasks.emplace_back([authz, other_name, &ended] {
    (void)authz->Authorize(other_name, kAction);
    ++ended;
  });
  ASSERT_TRUE(WaitFor([&] { return WaitingFor(*polkit, other_name) == 1; }));

  flooder->reset();
  ASSERT_TRUE(WaitFor([&] { return ended.load() == kFlood; }));
  EXPECT_EQ(WaitingFor(*polkit, flood_name), 0);
  EXPECT_EQ(polkit->Cancelled().value_or(std::vector<std::string>{}).size(),
            size_t{kMaxPendingPerUser});
  EXPECT_EQ(WaitingFor(*polkit, other_name), 1);

  // A check whose own context ends is cancelled the same way; the caller is still there.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  platform::Status abandoned = platform::Ok();
  tasks.emplace_back([authz, other_name, ctx = ctx, &abandoned, &ended] {
    abandoned = authz->Authorize(ctx, other_name, kAction);
    ++ended;
  });
  ASSERT_TRUE(WaitFor([&] { return WaitingFor(*polkit, other_name) == 2; }));
  cancel();
  ASSERT_TRUE(WaitFor([&] { return ended.load() == kFlood + 1; }));
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(polkit->Cancelled().value_or(std::vector<std::string>{}).size(),
            size_t{kMaxPendingPerUser + 1});

  other->reset();
  ASSERT_TRUE(WaitFor([&] { return ended.load() == kFlood + 2; }));
  EXPECT_EQ(WaitingFor(*polkit, other_name), 0);
}

// A gated member waits in polkit under its call's own context: when that context ends (the
// service stopping, the connection gone) the call answers with an error, polkit is told to
// drop the check, and the caller's user has that slot back.
TEST(AuthorizerTest, AGivenUpCallEndsItsCheckAndFreesItsSlot) {
  std::atomic<int> ended{0};
  std::vector<std::jthread> tasks;

  auto started = StartUnanswered();
  ASSERT_TRUE(started) << started.error().What();
  auto& [tb, polkit, authz] = *started;
  auto caller = tests::BusClient::Start(*tb, tests::kNobody);
  ASSERT_TRUE(caller);
  const std::string name = (*caller)->UniqueName().value_or("");

  std::atomic<bool> ran{false};
  auto install = Member(
      "Install", "ss", "s",
      [&](const Args&) {
        ran = true;
        return TextResult(std::string("op"));
      },
      authz, kAction);
  auto [call_ctx, give_up] = platform::WithCancel(platform::Context::Background());
  platform::Result<bus::Variant> answer = platform::Fail("no answer");
  tasks.emplace_back([&, ctx = call_ctx] {
    answer = install.handler(bus::Call{
        name, "/p", "i", "Install",
        bus::Variant::Tuple({bus::Variant::String("a"), bus::Variant::String("b")}), ctx});
    ++ended;
  });
  for (int i = 1; i < kMaxPendingPerUser; ++i) {
    tasks.emplace_back([&] {
      (void)authz->Authorize(name, kAction);
      ++ended;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return WaitingFor(*polkit, name) == kMaxPendingPerUser; }));
  // Bounded: should the cap be gone, this check would wait on polkit for ever.
  auto [bounded, done] = platform::WithTimeout(platform::Context::Background(),
                                               testkit::Bound(std::chrono::seconds(10)));
  auto full = authz->Authorize(bounded, name, kAction);
  done();
  ASSERT_FALSE(full);
  EXPECT_TRUE(platform::Is(full.error(), api::ErrPermissionDenied()));

  give_up();
  ASSERT_TRUE(WaitFor([&] { return ended.load() == 1; }));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().What(), "polkit check: context canceled");
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(polkit->Cancelled().value_or(std::vector<std::string>{}).size(), 1u);

  // The slot is free again: the next check of that user reaches polkit.
  tasks.emplace_back([&] {
    (void)authz->Authorize(name, kAction);
    ++ended;
  });
  EXPECT_TRUE(WaitFor([&] { return WaitingFor(*polkit, name) == kMaxPendingPerUser; }));
  EXPECT_FALSE(authz->AwaitChecks(std::chrono::milliseconds(0)));

  caller->reset();
  EXPECT_TRUE(WaitFor([&] { return ended.load() == kMaxPendingPerUser + 1; }));
  EXPECT_TRUE(authz->AwaitChecks(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vendaro::dbus::system
