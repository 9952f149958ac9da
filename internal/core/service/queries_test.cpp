// Fan-out queries, update-all, refresh and clean, categories, backends, repositories and
// the hooks installed at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "internal/core/service/vendaro.hpp"
#include "internal/testkit/testkit.hpp"

namespace vendaro::service {
namespace {

using platform::Context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testkit::bg;
using testkit::FacadeFixture;
using testkit::NewFake;
using testkit::Signal;

// Name starts equal to the ID, so a changed Name shows that a catalogue rename was applied.
api::UpdateInfo Update(const api::Backend& backend, const std::string& id) {
  api::UpdateInfo u;
  u.PackageID = id;
  u.Name = id;
  u.Backend = backend;
  return u;
}

// Keeps only the status texts of progress signals for the operation, in the order they were
// emitted.
std::vector<std::string> Statuses(const testkit::RecordingEmitter& e, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& s : e.SignalsFor(id)) {
    if (s.kind == Signal::Kind::kProgress) out.push_back(s.status);
  }
  return out;
}

// Per-backend statuses may arrive in any order because backends run concurrently, so the first N
// statuses are compared unordered. A "partial" status must come last with progress 1.0, and every
// other status carries progress 0.
TEST(ApplyAllUpdatesTest, OutcomesAndProgressTexts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>>
        backends;  // name, error ("" ok, "-" unavailable)
    bool success;
    std::string error;
    std::vector<std::string> statuses;  // in any order, then the final ones in order
    std::string final_status;
  };
  const std::vector<Case> cases = {
      {"partial",
       {{"a", ""}, {"b", "boom"}},
       true,
       "",
       {"a: complete", "b failed: boom"},
       "partial: b: boom"},
      {"all failed",
       {{"b", "boom"}},
       false,
       "all backends failed: b: boom",
       {"b failed: boom"},
       ""},
      {"unavailable take no part", {{"a", "-"}, {"b", "-"}}, true, "", {}, ""},
      {"unavailable beside a success", {{"a", ""}, {"b", "-"}}, true, "", {"a: complete"}, ""},
      {"no backend", {}, true, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FacadeFixture f;
    std::vector<std::shared_ptr<testkit::Fake<>>> fakes;
    bool any_success = false;
    for (const auto& [name, err] : c.backends) {
      auto b = NewFake<>(name);
      if (err == "-") {
        // The unavailable error is wrapped with the backend's name, so the facade has to recognise
        // it through platform::Is, not by an exact match.
        b->FailOn("ApplyAllUpdates", platform::Wrap(name, api::ErrBackendUnavailable()));
      } else if (!err.empty()) {
        b->FailOn("ApplyAllUpdates", platform::Error(err));
      } else {
        any_success = true;
      }
      f.vendaro->Register(name, b);
      fakes.push_back(b);
    }
    auto id = f.vendaro->ApplyAllUpdates(bg());
    ASSERT_TRUE(id);
    auto op = f.ops->Get(*id);
    EXPECT_EQ(op->Type, "update");
    EXPECT_EQ(op->PackageID, "");
    EXPECT_EQ(op->Backend, "");
    auto done = f.Done(*id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->success, c.success);
    EXPECT_EQ(done->error, c.error);

    auto statuses = Statuses(*f.emitter, *id);
    std::vector<std::string> per_backend(
        statuses.begin(), statuses.begin() + std::min(statuses.size(), c.statuses.size()));
    EXPECT_THAT(per_backend, ::testing::UnorderedElementsAreArray(c.statuses));
    if (!c.final_status.empty()) {
      ASSERT_EQ(statuses.size(), c.statuses.size() + 1);
      EXPECT_EQ(statuses.back(), c.final_status);
      EXPECT_EQ(f.emitter->SignalsFor(*id)[statuses.size() - 1].progress, 1.0);
    } else {
      EXPECT_EQ(statuses.size(), c.statuses.size());
    }
    for (const auto& s : f.emitter->SignalsFor(*id)) {
      if (s.kind == Signal::Kind::kProgress && s.status != c.final_status) {
        EXPECT_EQ(s.progress, 0);
      }
    }
    for (const auto& b : fakes) {
      // The settle step asks each backend for updates exactly once, and only when some backend
      // succeeded.
      EXPECT_EQ(b->CountOf("CheckUpdates"), any_success ? 1u : 0u) << b->Name();
    }
  }
}

// All three fakes are held inside ApplyAllUpdates, so WaitArrivals(3) succeeds only if they run at
// the same time. While they are held, the update shows as in progress with exactly one active
// operation. Once it completes, both checks clear, even though the record has not yet expired.
TEST(ApplyAllUpdatesTest, BackendsRunConcurrentlyAndMarkTheUpdateBusy) {
  FacadeFixture f;
  testkit::Gate gate;
  constexpr int kBackends = 3;
  for (int i = 0; i < kBackends; ++i) {
    auto b = NewFake<>("b" + std::to_string(i));
    b->OnCall("ApplyAllUpdates", [&](const testkit::Call&) { gate.Pass(); });
    f.vendaro->Register(b->Name(), b);
  }
  auto id = f.vendaro->ApplyAllUpdates(bg());
  ASSERT_TRUE(id);
  ASSERT_TRUE(gate.WaitArrivals(kBackends));  // all three are inside their call at once
  EXPECT_TRUE(f.vendaro->UpdateInProgress());
  auto active = f.vendaro->ListActiveOperations(bg());
  ASSERT_TRUE(active && active->has_value());
  EXPECT_EQ((*active)->size(), 1u);
  gate.Open();
  ASSERT_TRUE(f.Done(*id));
  ASSERT_TRUE(f.timer.WaitScheduled(1));
  EXPECT_FALSE(f.vendaro->UpdateInProgress());
  EXPECT_THAT(**f.vendaro->ListActiveOperations(bg()), IsEmpty());
}

// brew fails and nix throws, and both are dropped and logged, including the exception text "oops".
// The remaining names are flatpak's two updates, one of them renamed from the catalogue, plus
// snap's.
TEST(FanOutTest, CheckUpdatesDropsAndLogsFailingBackendsAndUsesCatalogueNames) {
  FacadeFixture f;
  auto flatpak = NewFake<>("flatpak");
  flatpak->SetUpdates({Update("flatpak", "org.example.Tool"), Update("flatpak", "org.other")});
  auto brew = NewFake<>("brew");
  brew->FailOn("CheckUpdates", platform::Error("brew outdated: exit status 1"));
  auto snap = NewFake<>("snap");  // disabled sources are asked too
  snap->SetUpdates({Update("snap", "hello")});
  auto thrower = NewFake<>("nix");
  thrower->OnCall("CheckUpdates", [](const testkit::Call&) { throw std::runtime_error("oops"); });
  for (auto b : {flatpak, brew, snap, thrower}) f.vendaro->Register(b->Name(), b);

  auto resolver = std::make_shared<testkit::FakeIdentityResolver>();
  resolver->SetAppInfo("tool", {"Example Tool", "", "", ""});
  f.vendaro->SetIdentityResolver(resolver);

  auto updates = f.vendaro->CheckUpdates(bg());
  ASSERT_TRUE(updates && updates->has_value());
  std::vector<std::string> names;
  for (const auto& u : **updates) names.push_back(u.Name);
  EXPECT_THAT(names, UnorderedElementsAre("Example Tool", "org.other", "hello"));
  EXPECT_FALSE(f.log
                   .Find({"level=DEBUG", "update check failed", "backend=brew",
                          "brew outdated: exit status 1"})
                   .empty());
  EXPECT_FALSE(f.log.Find({"update check failed", "backend=nix", "oops"}).empty());

  // When the only backend fails, the result is an absent list, not an empty one.
  FacadeFixture empty;
  empty.vendaro->Register("brew", brew);
  auto none = empty.vendaro->CheckUpdates(bg());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Each fake waits until all four have arrived. Asking them one at a time would make the first
// fake's wait run out, which would be counted in timeouts.
TEST(FanOutTest, QueriesAskEveryBackendAtOnce) {
  FacadeFixture f;
  testkit::Gate gate;
  std::atomic<int> timeouts = 0;
  constexpr std::size_t kBackends = 4;
  for (std::size_t i = 0; i < kBackends; ++i) {
    auto b = NewFake<>("b" + std::to_string(i));
    b->SetInstalled({testkit::InstalledEntry(b->Name(), "pkg" + std::to_string(i))});
    // Each backend answers only once every backend has been asked.
    b->OnCall("ListInstalled", [&](const testkit::Call&) {
      gate.Pass(std::chrono::milliseconds(0));
      if (!gate.WaitArrivals(kBackends, std::chrono::seconds(10))) ++timeouts;
    });
    f.vendaro->Register(b->Name(), b);
  }
  auto installed = f.vendaro->ListInstalled(bg());
  ASSERT_TRUE(installed && installed->has_value());
  EXPECT_EQ((*installed)->size(), kBackends);
  EXPECT_EQ(timeouts, 0);
}

// brew's failure is logged at debug level, while nix's package takes the resolver's name and icon.
TEST(FanOutTest, ListInstalledAppliesTheOverlayAndLogsFailures) {
  FacadeFixture f;
  auto nix = NewFake<>("nix");
  nix->SetInstalled({testkit::InstalledEntry("nix", "hello")});
  auto brew = NewFake<>("brew");
  brew->FailOn("ListInstalled", platform::Error("no brew"));
  f.vendaro->Register("nix", nix);
  f.vendaro->Register("brew", brew);
  auto resolver = std::make_shared<testkit::FakeIdentityResolver>();
  resolver->SetAppInfo("hello", {"GNU Hello", "Says hello", "", "https://cdn/hello.png"});
  f.vendaro->SetIdentityResolver(resolver);
  auto installed = f.vendaro->ListInstalled(bg());
  ASSERT_TRUE(installed && installed->has_value());
  ASSERT_EQ((*installed)->size(), 1u);
  EXPECT_EQ((**installed)[0].Name, "GNU Hello");
  EXPECT_EQ((**installed)[0].IconURL, "https://cdn/hello.png");
  EXPECT_FALSE(f.log.Find({"level=DEBUG", "backend=brew", "no brew"}).empty());
}

// Both backends fail; which failure is reported depends on arrival order. The resolver is still
// refreshed once, and its failure is logged at warn level rather than returned.
TEST(FanOutTest, RefreshAndCleanKeepTheFirstFailure) {
  {
    FacadeFixture f;
    for (const auto* name : {"a", "b"}) {
      auto b = NewFake<>(name);
      b->FailOn("Refresh", platform::Error(std::string(name) + " down"));
      f.vendaro->Register(name, b);
    }
    auto resolver = std::make_shared<testkit::FakeIdentityResolver>();
    resolver->FailRefresh(platform::Error("map fetch failed"));
    f.vendaro->SetIdentityResolver(resolver);
    auto st = f.vendaro->Refresh(bg());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), ::testing::AnyOf("a: a down", "b: b down"));
    EXPECT_EQ(resolver->Refreshes(), 1);
    EXPECT_FALSE(
        f.log.Find({"level=WARN", "catalog map refresh failed", "map fetch failed"}).empty());
  }
  // A backend whose tool is missing is skipped by both, as by update-all.
  const struct {
    const char* member;
    platform::Status (Vendaro::*call)(const Context&);
  } requests[] = {{"Clean", &Vendaro::Clean}, {"Refresh", &Vendaro::Refresh}};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.member);
    FacadeFixture f;
    auto a = NewFake<>("a");
    a->FailOn(r.member, platform::Wrap("a", api::ErrBackendUnavailable()));
    f.vendaro->Register("a", a);
    f.vendaro->Register("b", NewFake<>("b"));
    // An unavailable backend beside a working one still gives Ok.
    EXPECT_TRUE(((*f.vendaro).*r.call)(bg()));
    auto c = NewFake<>("c");
    platform::Error cause("disk full");
    c->FailOn(r.member, cause);
    f.vendaro->Register("c", c);
    auto st = ((*f.vendaro).*r.call)(bg());
    ASSERT_FALSE(st);
    // c's failure comes back prefixed with its name, and platform::Is still matches the original
    // cause.
    EXPECT_EQ(st.error().What(), "c: disk full");
    EXPECT_TRUE(platform::Is(st.error(), cause));
  }
}

// snap is disabled and is never asked. brew has no category interface and is skipped without a
// call. nix's failure is logged. Game merges {a,b} and {b,c} into 3 apps, Audio and Office tie at
// 1 and are ordered by name, and Empty is kept with 0.
TEST(CategoriesTest, MergesDistinctAppsAndSkipsDisabledOrIncapableBackends) {
  api::DaemonSettings settings = api::DefaultDaemonSettings();  // "snap" disabled
  FacadeFixture f(settings);
  auto cat = [](std::string name, std::vector<std::string> apps) {
    api::CategoryCount c;
    c.Name = std::move(name);
    c.Count = 99;  // the backend's own count is not used
    c.Apps = std::move(apps);
    return c;
  };
  auto flatpak = NewFake<testkit::WithCategories>("flatpak");
  flatpak->SetCategories({cat("Game", {"a", "b"}), cat("Office", {"x"}), cat("Empty", {})});
  auto appimage = NewFake<testkit::WithCategories>("appimage");
  appimage->SetCategories({cat("Game", {"b", "c"}), cat("Audio", {"y"})});
  auto snap = NewFake<testkit::WithCategories>("snap");
  snap->SetCategories({cat("Game", {"s1", "s2"})});
  auto broken = NewFake<testkit::WithCategories>("nix");
  broken->FailOn("ListCategories", platform::Error("nix categories broke"));
  auto brew = NewFake<>("brew");
  for (auto b :
       std::vector<std::shared_ptr<testkit::FakeBackend>>{flatpak, appimage, snap, broken, brew}) {
    f.vendaro->Register(b->Name(), b);
  }
  auto categories = f.vendaro->ListCategories(bg());
  ASSERT_TRUE(categories && categories->has_value());
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& c : **categories) got.emplace_back(c.Name, c.Count);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, int64_t>{"Game", 3},
                               std::pair<std::string, int64_t>{"Audio", 1},
                               std::pair<std::string, int64_t>{"Office", 1},
                               std::pair<std::string, int64_t>{"Empty", 0}));
  EXPECT_THAT((**categories)[0].Apps, UnorderedElementsAre("a", "b", "c"));
  EXPECT_EQ(snap->CountOf("ListCategories"), 0u);
  EXPECT_FALSE(f.log.Find({"category list failed", "backend=nix"}).empty());

  // With no backends the result is a present but empty list.
  FacadeFixture none;
  auto empty = none.vendaro->ListCategories(bg());
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_THAT(**empty, IsEmpty());
}

// Registration order sets the output order. flatpak reports Disabled but is not disabled in the
// settings, so it comes back as not disabled; snap is disabled in the settings.
TEST(BackendsTest, ListBackendsMarksDisabledSources) {
  FacadeFixture f;  // "snap" disabled
  auto snap = NewFake<>("snap");
  api::BackendInfo reported;
  reported.Backend = "snap";
  reported.Available = true;
  snap->SetInfo(reported);
  auto flatpak = NewFake<>("flatpak");
  reported.Backend = "flatpak";
  reported.Disabled = true;  // whatever the backend says, the settings decide
  flatpak->SetInfo(reported);
  f.vendaro->Register("flatpak", flatpak);
  f.vendaro->Register("snap", snap);
  auto list = f.vendaro->ListBackends(bg());
  ASSERT_TRUE(list && list->has_value());
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0].Backend, "flatpak");
  EXPECT_FALSE((**list)[0].Disabled);
  EXPECT_TRUE((**list)[1].Disabled);

  FacadeFixture none;
  EXPECT_THAT(**none.vendaro->ListBackends(bg()), IsEmpty());
}

// Covers an empty name, an unregistered name, a pass-through listing, the argument order of
// AddRepository (name, then url), an unchanged removal error without a backend prefix, and an add
// on the unregistered "nix".
TEST(RepositoriesTest, RequestsPassThroughTheNamedBackend) {
  FacadeFixture f;
  auto flatpak = NewFake<>("flatpak");
  api::Repository repo;
  repo.ID = "flathub";
  flatpak->SetRepositories({repo});
  f.vendaro->Register("flatpak", flatpak);

  EXPECT_EQ(f.vendaro->ListRepositories(bg(), "").error().What(), "backend required");
  EXPECT_EQ(f.vendaro->ListRepositories(bg(), "snap").error().What(),
            R"(backend unavailable: "snap")");
  EXPECT_EQ((**f.vendaro->ListRepositories(bg(), "flatpak"))[0].ID, "flathub");

  auto added = f.vendaro->AddRepository(bg(), "flatpak", "beta", "https://beta.example/repo");
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  EXPECT_THAT(flatpak->CallsOf("AddRepository")[0].args,
              ElementsAre("beta", "https://beta.example/repo"));
  flatpak->FailOn("RemoveRepository", platform::Error("no such remote"));
  auto removed = f.vendaro->RemoveRepository(bg(), "flatpak", "beta");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().What(), "no such remote");
  EXPECT_FALSE(f.vendaro->AddRepository(bg(), "nix", "x", "y"));
}

TEST(HooksTest, EntryDuplicatesAreAbsentUntilASourceIsInstalled) {
  FacadeFixture f;
  auto before = f.vendaro->ListEntryDuplicates(bg());
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());
  api::EntryDuplicate dup;
  dup.ID = "org.example.Tool.desktop";
  dup.Winner = "flatpak";
  dup.Loser = "nix";
  std::optional<std::vector<api::EntryDuplicate>> known;
  // The source captures known by reference and is called afresh on each request, so later changes
  // to known show up in later answers.
  f.vendaro->SetEntryDuplicates([&known] { return known; });
  // A source that knows nothing yet still answers an absent list.
  auto unknown = f.vendaro->ListEntryDuplicates(bg());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  known = std::vector<api::EntryDuplicate>{dup};
  auto after = f.vendaro->ListEntryDuplicates(bg());
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((**after)[0].Loser, "nix");
}

}  // namespace
}  // namespace vendaro::service
