#include "internal/adapter/dbus/system/polkit.hpp"

#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
}  // namespace vendaro::dbus::system
