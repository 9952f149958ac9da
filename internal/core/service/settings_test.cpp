// Live settings changes, Nix licences and the priority requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/adapter/poller/schedule.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/testkit/testkit.hpp"

namespace vendaro::service {
namespace {

using platform::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::bg;
using testkit::FacadeFixture;
using testkit::NewFake;

// Builds the default settings with only Sources.Disabled replaced. Assigning a vector engages the
// optional, so WithDisabled({}) means "nothing disabled", which is how the tests switch the
// default-disabled snap back on.
api::DaemonSettings WithDisabled(std::vector<api::Backend> disabled) {
  auto s = api::DefaultDaemonSettings();
  s.Sources.Disabled = std::move(disabled);
  return s;
}

// Starts with snap and brew disabled and asks for only brew disabled. Snap goes from off to on and
// is started once; brew stays off and is not started, yet both backend policies are pushed, brew's
// included.
TEST(SettingsTest, ChangeStartsServicesSavesMakesLiveAndPushes) {
  FacadeFixture f(WithDisabled({"snap", "brew"}));
  auto snap = NewFake<testkit::WithServiceStarter>("snap");
  auto brew = NewFake<testkit::WithServiceStarter, testkit::WithBrewPolicy>("brew");
  auto nix = NewFake<testkit::WithNixPolicy>("nix");
  f.vendaro->Register("snap", snap);
  f.vendaro->Register("brew", brew);
  f.vendaro->Register("nix", nix);
  std::vector<api::DaemonSettings> applied;
  // The applier reads the live settings from inside its own call, so the test fails if the facade
  // runs it before the new settings are live.
  f.vendaro->SetSettingsApplier([&](const api::DaemonSettings& s) {
    // Live before the applier runs.
    EXPECT_EQ(f.vendaro->GetDaemonSettings(bg())->Poller.Interval, "6h");
    applied.push_back(s);
  });

  auto next = WithDisabled({"brew"});  // snap switched back on, brew stays off
  next.Poller.Interval = "6h";
  next.Backend.Nix.AllowUnfree = true;
  next.Backend.Brew.NoAnalytics = false;
  next.Backend.AppImage.HasGitHubToken = true;  // a client cannot set it
  ASSERT_TRUE(f.vendaro->SetDaemonSettings(bg(), next));

  EXPECT_EQ(snap->CountOf("StartService"), 1u);
  EXPECT_EQ(brew->CountOf("StartService"), 0u);
  // Exactly one save, under the fixture's scope "system", holding the new interval.
  ASSERT_EQ(f.store->Saved().size(), 1u);
  EXPECT_EQ(f.store->Saved()[0].first, "system");
  EXPECT_EQ(f.store->Saved()[0].second.Poller.Interval, "6h");
  auto live = *f.vendaro->GetDaemonSettings(bg());
  EXPECT_EQ(live.Poller.Interval, "6h");
  // The client's true is dropped from the live copy, and the applier below gets the same.
  EXPECT_FALSE(live.Backend.AppImage.HasGitHubToken);
  EXPECT_THAT(*live.Sources.Disabled, ElementsAre("brew"));
  ASSERT_TRUE(nix->NixPolicy());
  EXPECT_TRUE(nix->NixPolicy()->AllowUnfree);
  // Brew is still disabled, but its policy follows the new settings all the same.
  ASSERT_TRUE(brew->BrewPolicy());
  EXPECT_FALSE(brew->BrewPolicy()->NoAnalytics);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_FALSE(applied[0].Backend.AppImage.HasGitHubToken);
}

// The start-up code installs the poller's schedule check as the validator: a schedule the
// poller could not take is refused before any service starts or anything is saved.
TEST(SettingsTest, AChangeThatFailsHalfWayLeavesNothingChanged) {
  // fail_start and fail_save pick which fake fails with the shared cause. cron and interval are
  // the schedule sent, and error is the exact text the call must return.
  struct Case {
    const char* name;
    bool fail_start, fail_save;
    std::string cron, interval;
    std::string error;
  };
  // The first two cases fail at the service start and at the save; the other four fail in the
  // schedule check, for example minute 61 outside 0-59 or an interval "6" with no unit. Each one
  // must leave the live settings, the store, the policies and the applier untouched.
  const std::vector<Case> cases = {
      {"service start fails", true, false, "", "1h", "start snap: snapd socket missing"},
      {"save fails", false, true, "", "1h",
       "save daemon settings: write vendaro.toml: read-only file system"},
      {"cron minute out of range", false, false, "61 * * * *", "1h",
       "parse cron \"61 * * * *\": minute field \"61\": 61 is outside 0-59"},
      {"cron descriptor", false, false, "@daily", "1h",
       "parse cron \"@daily\": descriptors such as \"@daily\" are not accepted"},
      {"interval without a unit", false, false, "", "6",
       "parse poller interval \"6\": time: missing unit in duration \"6\""},
      {"interval of words", false, false, "0 4 * * *", "daily",
       "parse poller interval \"daily\": time: invalid duration \"daily\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so saves, start counts and applier calls never carry over from the
    // case before.
    FacadeFixture f;  // "snap" disabled
    auto snap = NewFake<testkit::WithServiceStarter>("snap");
    auto nix = NewFake<testkit::WithNixPolicy>("nix");
    f.vendaro->Register("snap", snap);
    f.vendaro->Register("nix", nix);
    int applied = 0;
    f.vendaro->SetSettingsApplier([&](const api::DaemonSettings&) { ++applied; });
    f.vendaro->SetSettingsValidator(poller::ValidateSchedule);
    // One cause object serves both failure kinds, so the test can check with platform::Is that the
    // returned error wraps it rather than only repeating its text.
    platform::Error cause(c.fail_start ? "snapd socket missing"
                                       : "write vendaro.toml: read-only file system");
    if (c.fail_start) snap->FailOn("StartService", cause);
    if (c.fail_save) f.store->FailSave(cause);

    auto next = WithDisabled({});  // switches snap back on
    next.Poller.Interval = c.interval;
    next.Updates.Cron = c.cron;
    auto st = f.vendaro->SetDaemonSettings(bg(), next);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    if (c.fail_start || c.fail_save) {
      EXPECT_TRUE(platform::Is(st.error(), cause));
    } else {
      // This change would start snap, so a count of 0 shows that the schedule check ran before any
      // service start.
      EXPECT_EQ(snap->CountOf("StartService"), 0u);
    }
    EXPECT_THAT(f.store->Saved(), IsEmpty());
    auto live = *f.vendaro->GetDaemonSettings(bg());
    EXPECT_EQ(live.Poller.Interval, "24h");
    EXPECT_EQ(live.Updates.Cron, "");
    EXPECT_THAT(*live.Sources.Disabled, ElementsAre("snap"));
    EXPECT_FALSE(nix->NixPolicy());
    EXPECT_EQ(applied, 0);
  }
}

// The validator receives the live settings and the proposed ones on every change, AcceptNixLicense
// included. A CRON_TZ prefix and an interval of "0" pass the schedule check, and the second call's
// current settings already hold the first call's result.
TEST(SettingsTest, TheValidatorSeesEveryChangeAndPassesValidOnes) {
  FacadeFixture f;
  std::vector<std::pair<api::DaemonSettings, api::DaemonSettings>> seen;
  f.vendaro->SetSettingsValidator(
      [&](const api::DaemonSettings& cur, const api::DaemonSettings& next) {
        seen.emplace_back(cur, next);
        return poller::ValidateSchedule(cur, next);
      });
  auto next = api::DefaultDaemonSettings();
  next.Updates.Cron = "CRON_TZ=UTC 30 3 * * 1-5";
  next.Poller.Interval = "0";  // periodic checks off
  ASSERT_TRUE(f.vendaro->SetDaemonSettings(bg(), next));
  ASSERT_TRUE(f.vendaro->AcceptNixLicense(bg(), {"foo"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first.Poller.Interval, "24h");  // the live settings before the change
  EXPECT_EQ(seen[1].first.Poller.Interval, "0");
  EXPECT_THAT(seen[1].second.Backend.Nix.AcceptLicense, ElementsAre("foo"));
  ASSERT_EQ(f.store->Saved().size(), 2u);
  EXPECT_EQ(f.vendaro->GetDaemonSettings(bg())->Updates.Cron, "CRON_TZ=UTC 30 3 * * 1-5");
}

// A schedule the poller cannot take that is already live (read from the file) blocks no
// change of anything else; a change that sets such a value is refused.
TEST(SettingsTest, ABadScheduleAlreadyLiveBlocksNothingElse) {
  // These settings go in as the starting ones, as if read from the file, without passing the
  // validator.
  auto bad = api::DefaultDaemonSettings();
  bad.Updates.Cron = "@daily";
  bad.Poller.Interval = "daily";
  FacadeFixture f(bad);
  f.vendaro->SetSettingsValidator(poller::ValidateSchedule);
  ASSERT_TRUE(f.vendaro->AcceptNixLicense(bg(), {"foo"}));
  ASSERT_TRUE(f.vendaro->ChangeDaemonSettings(bg(), [](api::DaemonSettings& s) {
    s.OS.Auto = true;
    return platform::Ok();
  }));
  auto live = *f.vendaro->GetDaemonSettings(bg());
  EXPECT_THAT(live.Backend.Nix.AcceptLicense, ElementsAre("foo"));
  EXPECT_TRUE(live.OS.Auto);
  EXPECT_EQ(live.Updates.Cron, "@daily");  // stays as it is
  // One save for the licence and one for OS.Auto. The bad cron and interval are written back
  // unchanged each time.
  ASSERT_EQ(f.store->Saved().size(), 2u);

  // "@weekly" differs from the live value, so it is checked and refused, and the save count stays
  // at 2.
  auto st = f.vendaro->ChangeDaemonSettings(bg(), [](api::DaemonSettings& s) {
    s.Updates.Cron = "@weekly";
    return platform::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("parse cron \"@weekly\""));
  EXPECT_EQ(f.store->Saved().size(), 2u);
}

// The change function runs on the live settings under the change lock: a second change that
// arrives while the first is saving sees the first one's result.
TEST(SettingsTest, ChangesReadTheSettingsTheyChangeUnderTheChangeLock) {
  FacadeFixture f;
  testkit::Gate first_save;
  std::atomic<int> saves = 0;
  // Only the first save holds at the gate; the second save, the licence change's, passes straight
  // through.
  f.store->OnSave([&] {
    if (++saves == 1) first_save.Pass();
  });
  std::thread first([&] {
    EXPECT_TRUE(f.vendaro->ChangeDaemonSettings(bg(), [](api::DaemonSettings& s) {
      s.Updates.Auto = true;
      return platform::Ok();
    }));
  });
  // Waits until the first change is inside its save, so the second change below is sure to start
  // while the first still holds the change lock.
  ASSERT_TRUE(first_save.WaitArrivals(1));
  std::thread second([&] { EXPECT_TRUE(f.vendaro->AcceptNixLicense(bg(), {"foo"})); });
  first_save.Open();
  first.join();
  second.join();
  auto live = *f.vendaro->GetDaemonSettings(bg());
  EXPECT_TRUE(live.Updates.Auto);
  EXPECT_THAT(live.Backend.Nix.AcceptLicense, ElementsAre("foo"));
  auto saved = f.store->Saved();
  ASSERT_EQ(saved.size(), 2u);
  // saved[1] is the licence change's file and still carries Updates.Auto, so it was built from the
  // first change's result, not from a copy read before that change ended.
  EXPECT_TRUE(saved[1].second.Updates.Auto);

  // A change function that fails ends the request: nothing is saved.
  auto st = f.vendaro->ChangeDaemonSettings(
      bg(), [](api::DaemonSettings&) -> platform::Status { return platform::Fail("bad input"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "bad input");
  EXPECT_EQ(f.store->Saved().size(), 2u);
}

// A facade built with no store, priority provider or logger refuses both kinds of change with the
// same error and keeps its starting settings.
TEST(SettingsTest, WithoutAStoreNothingChanges) {
  FacadeFixture f;
  auto vendaro =
      NewVendaro("system", f.ops, nullptr, nullptr, nullptr, api::DefaultDaemonSettings());
  auto st = vendaro->SetDaemonSettings(bg(), WithDisabled({}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "settings store not configured");
  EXPECT_EQ(vendaro->AcceptNixLicense(bg(), {"foo"}).error().What(),
            "settings store not configured");
  EXPECT_THAT(*vendaro->GetDaemonSettings(bg())->Sources.Disabled, ElementsAre("snap"));
}

TEST(SettingsTest, AcceptNixLicenseAddsTrimmedNamesOnce) {
  FacadeFixture f;
  // An empty list succeeds without a save.
  ASSERT_TRUE(f.vendaro->AcceptNixLicense(bg(), {}));
  EXPECT_THAT(f.store->Saved(), IsEmpty());

  // Traced: "  foo " trims to foo, the second "foo" is a duplicate, "" is dropped and bar is
  // added, giving foo, bar in first-seen order.
  ASSERT_TRUE(f.vendaro->AcceptNixLicense(bg(), {"  foo ", "foo", "", "bar"}));
  ASSERT_TRUE(f.vendaro->AcceptNixLicense(bg(), {"bar"}));  // saved again, nothing added
  ASSERT_EQ(f.store->Saved().size(), 2u);
  EXPECT_THAT(f.store->Saved()[1].second.Backend.Nix.AcceptLicense, ElementsAre("foo", "bar"));
  EXPECT_THAT(f.vendaro->GetDaemonSettings(bg())->Backend.Nix.AcceptLicense,
              ElementsAre("foo", "bar"));
}

// Sixteen callers each add one licence at once. Every save lingers and counts how many saves are
// inside at the same time, so two changes running together would show up as an overlap or a lost
// name.
TEST(SettingsTest, ConcurrentChangesAreNeverLost) {
  FacadeFixture f;
  constexpr int kCallers = 16;
  testkit::Gate start;
  // Each save lingers a little, so that an unserialised change would overlap with it.
  std::atomic<int> in_save = 0, overlaps = 0;
  testkit::Gate never;
  f.store->OnSave([&] {
    if (++in_save > 1) ++overlaps;
    never.Pass(std::chrono::milliseconds(10));
    --in_save;
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.Pass();
      EXPECT_TRUE(f.vendaro->AcceptNixLicense(bg(), {"pkg" + std::to_string(i)}));
    });
  }
  ASSERT_TRUE(start.WaitArrivals(kCallers));
  start.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(overlaps, 0);
  auto live = f.vendaro->GetDaemonSettings(bg())->Backend.Nix.AcceptLicense;
  // All 16 names survive, with one save per change.
  EXPECT_EQ(live.size(), static_cast<std::size_t>(kCallers));
  auto saved = f.store->Saved();
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(kCallers));
  EXPECT_EQ(saved.back().second.Backend.Nix.AcceptLicense, live);  // the file agrees
}

// The priority requests go straight to the provider fake, and a load error comes back with its
// text unchanged. A facade with no provider answers all three with the same error.
TEST(PriorityTest, RequestsGoToTheProvider) {
  FacadeFixture f;
  api::Priority rules;
  rules.Default.Order = {"nix"};
  ASSERT_TRUE(f.vendaro->SetPriority(bg(), rules));
  EXPECT_THAT(f.vendaro->GetPriority(bg())->Default.Order, ElementsAre("nix"));
  ASSERT_TRUE(f.vendaro->ResetPriority(bg()));
  EXPECT_EQ(f.priority->Resets(), 1);
  f.priority->FailLoad(platform::Error("parse priority.toml: bad"));
  EXPECT_EQ(f.vendaro->GetPriority(bg()).error().What(), "parse priority.toml: bad");

  auto bare = NewVendaro("system", f.ops, nullptr, nullptr, nullptr, {});
  EXPECT_EQ(bare->GetPriority(bg()).error().What(), "priority provider not configured");
  EXPECT_EQ(bare->SetPriority(bg(), rules).error().What(), "priority provider not configured");
  EXPECT_EQ(bare->ResetPriority(bg()).error().What(), "priority provider not configured");
}

}  // namespace
}  // namespace vendaro::service
