/*
 * Runs the snap adapter against a FakeSnapd that answers scripted replies keyed by HTTP method and
 * path, and records every request and systemctl call. Each test builds an adapter with
 * New(emitter, client, host), queues replies with On, calls the adapter, and checks three things:
 * the result, the requests the fake received and the progress signals recorded. A host from
 * AbsentHost makes snapd count as missing, and a host built with output and an exit status makes
 * systemctl fail. Snap and List build the JSON documents that those replies carry.
 */
#include "internal/adapter/snap/snap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "internal/adapter/snap/fake_snapd_test.hpp"
#include "internal/testkit/facade_fixture.hpp"
#include "internal/testkit/recording_emitter.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::snap {
namespace {

using testing::Async;
using testing::ChangeResult;
using ::testing::ElementsAre;
using testing::ErrorReply;
using testing::FakeSnapd;
using ::testing::IsEmpty;
using testing::Sync;
using testkit::bg;

// A snap document; more is spliced in as further members.
std::string Snap(const std::string& name, const std::string& type = "app",
                 const std::string& more = "") {
  // Any extra members are spliced in before the closing brace, so a "version" in more repeats the
  // key. For example, Snap("vlc","app",R"("version":"3.0.18")") holds "1.0" and then "3.0.18", and
  // the tests below expect the adapter to read the later one.
  std::string doc = R"({"name":")" + name + R"(","type":")" + type + R"(","version":"1.0")";
  if (!more.empty()) doc += "," + more;
  return doc + "}";
}

// Joins the documents into a JSON array and wraps it as a synchronous reply; List({}) yields the
// reply for "[]", which stands for no results.
std::string List(const std::vector<std::string>& docs) {
  std::string out = "[";
  for (size_t i = 0; i < docs.size(); ++i) out += (i ? "," : "") + docs[i];
  return Sync(out + "]");
}

// Reduces a Result to a Status that keeps only the error, so calls that return values and calls
// that return a Status fit one table of cases.
template <class T>
platform::Status StatusOf(const platform::Result<T>& r) {
  if (!r) return platform::Fail(r.error());
  return platform::Ok();
}

// Without snapd, every listed call fails with ErrBackendUnavailable and no request reaches the
// socket or systemctl.
TEST(PresenceTest, WithoutSnapdNothingIsAskedOfIt) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.AbsentHost());
  EXPECT_FALSE(a->Info(bg()).Available);

  struct Case {
    const char* name;
    std::function<platform::Status()> call;
  } cases[] = {
      {"Search", [&] { return StatusOf(a->Search(bg(), "vlc")); }},
      {"GetDetails", [&] { return StatusOf(a->GetDetails(bg(), "vlc")); }},
      {"CheckUpdates", [&] { return StatusOf(a->CheckUpdates(bg())); }},
      {"ListInstalled", [&] { return StatusOf(a->ListInstalled(bg())); }},
      {"ListRepositories", [&] { return StatusOf(a->ListRepositories(bg())); }},
      {"ListCategories", [&] { return StatusOf(a->ListCategories(bg())); }},
      {"SearchByCategory", [&] { return StatusOf(a->SearchByCategory(bg(), "Graphics")); }},
      {"Install", [&] { return a->Install(bg(), "op", "vlc"); }},
      {"Uninstall", [&] { return a->Uninstall(bg(), "op", "vlc"); }},
      {"Reinstall", [&] { return a->Reinstall(bg(), "op", "vlc"); }},
      {"ApplyUpdate", [&] { return a->ApplyUpdate(bg(), "op", "vlc"); }},
      {"ApplyAllUpdates", [&] { return a->ApplyAllUpdates(bg(), "op"); }},
      {"StartService", [&] { return a->StartService(bg()); }},
  };
  // Every lambda captures the adapter by reference, so all cases run against the same instance.
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(platform::Is(st.error(), api::ErrBackendUnavailable())) << c.name;
  }
  // Clean and Refresh still succeed when snapd is absent, and repository edits fail with the store
  // message; none of them is classed as unavailable.
  EXPECT_TRUE(a->Clean(bg()));
  EXPECT_EQ(a->AddRepository(bg(), "x", "https://x").error().What(),
            "snap has a single store; sources cannot be added");
  EXPECT_EQ(a->RemoveRepository(bg(), "x").error().What(),
            "snap has a single store; sources cannot be removed");
  EXPECT_TRUE(a->Refresh(bg()));
  // Both logs are empty, so even Info's presence check made no request.
  EXPECT_THAT(snapd.Calls(), IsEmpty());
  EXPECT_THAT(snapd.SystemctlCalls(), IsEmpty());
}

// The version comes from /v2/system-info, but the adapter stays available when that query fails.
// In that case only the version is left empty.
TEST(InfoTest, VersionFromSnapdWhenItAnswers) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On("GET", "/v2/system-info", {Sync(R"({"version":"2.61.3","series":"16"})")});
  auto info = a->Info(bg());
  EXPECT_EQ(info.Backend, "snap");
  EXPECT_EQ(info.Scope, "system");
  EXPECT_TRUE(info.Available);
  EXPECT_EQ(info.Version, "2.61.3");

  // This reply takes over from the earlier one for the same path, so the next Info sees the 500.
  snapd.On("GET", "/v2/system-info", {ErrorReply("", "", 500)});
  info = a->Info(bg());
  EXPECT_TRUE(info.Available);
  EXPECT_EQ(info.Version, "");

  // Listing repositories makes no request here and always yields the single store entry.
  auto repos = a->ListRepositories(bg());
  ASSERT_TRUE(repos);
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ((*repos)[0].ID, "snapcraft");
  EXPECT_EQ((*repos)[0].Name, "Snap Store");
  EXPECT_EQ((*repos)[0].URL, kStoreURL);
  EXPECT_EQ((*repos)[0].Scope, "system");
  EXPECT_TRUE((*repos)[0].Enabled);
}

// A query of only whitespace returns an empty list without asking snapd.
TEST(SearchTest, AppsOfTheStoreOnly) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  EXPECT_THAT(*a->Search(bg(), " \t\n"), IsEmpty());
  EXPECT_THAT(snapd.Calls(), IsEmpty());

  // The query "  video editor " is trimmed and its space becomes '+'. Of the four hits, only type
  // "app" survives: core22 (base) and snapd (snapd) are dropped and store order is kept.
  snapd.On("GET", "/v2/find?q=video+editor",
           {List({Snap("kdenlive", "app", R"("title":"Kdenlive")"), Snap("core22", "base"),
                  Snap("snapd", "snapd"), Snap("shotcut")})});
  auto hits = a->Search(bg(), "  video editor ");
  ASSERT_TRUE(hits) << hits.error().What();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].ID, "kdenlive");
  // The name comes from "title" when one is present, and the source is always the single store.
  EXPECT_EQ((*hits)[0].Name, "Kdenlive");
  EXPECT_EQ((*hits)[0].Source, "snapcraft");
  EXPECT_FALSE((*hits)[0].Installed);
  EXPECT_THAT((*hits)[0].Sources, IsEmpty());
  EXPECT_EQ((*hits)[1].ID, "shotcut");

  // Errors from find carry the "snap find: " prefix before snapd's message.
  snapd.On("GET", "/v2/find?q=x", {ErrorReply("", "store unreachable", 500)});
  EXPECT_EQ(a->Search(bg(), "x").error().What(), "snap find: store unreachable");
}

// Each action POSTs its body, gets change "3" back, and polls /v2/changes/3 until the change is
// Done. Note that update maps to "refresh" and uninstall to "remove".
TEST(ActionTest, EachActionPostsItsRequestAndFollowsTheChange) {
  struct Case {
    const char* name;
    std::function<platform::Status(Adapter&)> call;
    std::string target;
    std::string body;
  } cases[] = {
      {"install", [](Adapter& a) { return a.Install(bg(), "op1", "vlc"); }, "/v2/snaps/vlc",
       R"({"action":"install"})"},
      {"uninstall", [](Adapter& a) { return a.Uninstall(bg(), "op1", "vlc"); }, "/v2/snaps/vlc",
       R"({"action":"remove"})"},
      {"update", [](Adapter& a) { return a.ApplyUpdate(bg(), "op1", "foo_bar"); },
       "/v2/snaps/foo_bar", R"({"action":"refresh"})"},
      {"update all", [](Adapter& a) { return a.ApplyAllUpdates(bg(), "op1"); }, "/v2/snaps",
       R"({"action":"refresh"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSnapd snapd;
    // Records the signals emitted under each operation id, here "op1".
    auto emitter = std::make_shared<testkit::RecordingEmitter>();
    auto a = New(emitter, snapd.Client(), snapd.Host());
    // A single registration also serves the path /v2/snaps used by "update all".
    snapd.On("POST", c.target, {Async("3")});
    // The two change replies are handed out in order, which gives exactly two polls.
    snapd.On(
        "GET", "/v2/changes/3",
        {ChangeResult(
             "3", "Doing", "Go",
             R"([{"summary":"Fetch","status":"Doing","progress":{"label":"","done":1,"total":2}}])"),
         ChangeResult("3", "Done", "Go")});
    ASSERT_TRUE(c.call(*a));
    EXPECT_THAT(snapd.Calls(),
                ElementsAre("POST " + c.target, "GET /v2/changes/3", "GET /v2/changes/3"));
    // Request 0 is the POST; the polls that follow carry no body.
    EXPECT_EQ(snapd.Requests()[0].body, c.body);
    auto sigs = emitter->SignalsFor("op1");
    ASSERT_EQ(sigs.size(), 2u);
    // While the change is Doing, the signal takes the running task's summary, and done 1 of total
    // 2 gives progress 0.5.
    EXPECT_EQ(sigs[0].status, "Fetch");
    EXPECT_DOUBLE_EQ(sigs[0].progress, 0.5);
    // The Done reading emits the change's own summary with progress 0.
    EXPECT_EQ(sigs[1].status, "Go");
    EXPECT_DOUBLE_EQ(sigs[1].progress, 0);
  }
}

// A synchronous error names the action as snapd sees it: Uninstall reports "snap remove".
TEST(ActionTest, FailuresNameTheAction) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On("POST", "/v2/snaps/vlc",
           {ErrorReply("snap-not-installed", "snap \"vlc\" is not installed")});
  auto st = a->Uninstall(bg(), "op", "vlc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "snap remove: snap \"vlc\" is not installed");

  // A change that fails is returned as it came; no change at all is success.
  snapd.On("POST", "/v2/snaps/vlc", {Async("4")});
  snapd.On("GET", "/v2/changes/4", {ChangeResult("4", "Error", "Refresh vlc", "[]", "no space")});
  // The change's error text comes back with no prefix.
  EXPECT_EQ(a->ApplyUpdate(bg(), "op", "vlc").error().What(), "no space");
  snapd.On("POST", "/v2/snaps", {Sync("null")});
  EXPECT_TRUE(a->ApplyAllUpdates(bg(), "op"));
  // The Error reading ends the polling after one GET, and a "null" sync reply starts no polling at
  // all.
  EXPECT_EQ(snapd.Count("GET", "/v2/changes/4"), 1u);
}

// The first reply, snap-needs-classic, triggers one retry with "classic":true, which the second
// queued reply answers with change 8. That makes three requests: two POSTs and one poll.
TEST(ActionTest, InstallRetriesAsClassicOnlyWhenSnapdAsks) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On(
      "POST", "/v2/snaps/code",
      {ErrorReply("snap-needs-classic", "snap \"code\" requires classic confinement"), Async("8")});
  snapd.On("GET", "/v2/changes/8", {ChangeResult("8", "Done", "Install code")});
  ASSERT_TRUE(a->Install(bg(), "op", "code"));
  auto reqs = snapd.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"action":"install"})");
  EXPECT_EQ(reqs[1].body, R"({"action":"install","classic":true})");

  // Any other error, such as snap-not-found, is mapped to ErrPackageNotFound and is not retried.
  snapd.On("POST", "/v2/snaps/gimp", {ErrorReply("snap-not-found", "snap \"gimp\" not found")});
  auto st = a->Install(bg(), "op", "gimp");
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::Is(st.error(), api::ErrPackageNotFound()));
  EXPECT_EQ(snapd.Count("POST", "/v2/snaps/gimp"), 1u);
}

// Reinstall first asks the store whether it offers the snap, then removes and installs through the
// same path. The single "null" registration answers both POSTs.
TEST(ActionTest, ReinstallRemovesThenInstallsAndStopsAtTheFirstFailure) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On("GET", "/v2/find?name=vlc", {List({Snap("vlc")})});
  snapd.On("POST", "/v2/snaps/vlc", {Sync("null")});
  ASSERT_TRUE(a->Reinstall(bg(), "op", "vlc"));
  EXPECT_THAT(snapd.Calls(),
              ElementsAre("GET /v2/find?name=vlc", "POST /v2/snaps/vlc", "POST /v2/snaps/vlc"));
  auto reqs = snapd.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, R"({"action":"remove"})");
  EXPECT_EQ(reqs[2].body, R"({"action":"install"})");

  // The failing remove stops the reinstall before the install. The count of 3 includes the two
  // POSTs of the first run.
  snapd.On("POST", "/v2/snaps/vlc", {ErrorReply("", "busy")});
  EXPECT_EQ(a->Reinstall(bg(), "op", "vlc").error().What(), "snap remove: busy");
  EXPECT_EQ(snapd.Count("POST", "/v2/snaps/vlc"), 3u);
}

// When the store does not offer the snap, no remove is posted, so the installed copy is kept.
// Every case is prefixed "snap reinstall: ". Only the empty list and snap-not-found count as
// ErrPackageNotFound; an unreachable store does not.
TEST(ActionTest, ReinstallRemovesNothingUnlessTheStoreOffersTheSnap) {
  struct Case {
    const char* name;
    std::string store_reply;
    bool not_found;
  } cases[] = {
      {"withdrawn or installed from a file", List({}), true},
      {"unknown to the store", ErrorReply("snap-not-found", "snap not found"), true},
      {"store out of reach", ErrorReply("", "cannot reach the store"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSnapd snapd;
    auto a = New(nullptr, snapd.Client(), snapd.Host());
    snapd.On("GET", "/v2/find?name=vlc", {c.store_reply});
    snapd.On("POST", "/v2/snaps/vlc", {Sync("null")});
    auto st = a->Reinstall(bg(), "op", "vlc");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), ::testing::StartsWith("snap reinstall: "));
    EXPECT_EQ(platform::Is(st.error(), api::ErrPackageNotFound()), c.not_found);
    EXPECT_EQ(snapd.Count("POST", "/v2/snaps/vlc"), 0u);
  }
}

// The valid names show lowercase letters and digits, single inner hyphens, a leading digit, and
// one "_" suffix of lowercase letters and digits.
TEST(NameTest, InvalidSnapNamesAreRefusedBeforeAnyRequest) {
  for (const char* name : {"vlc", "0ad", "gnome-42-2204", "foo_bar1", "a"}) {
    EXPECT_TRUE(validSnapName(name)) << name;
  }
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  // These are refused: path and URL characters, edge or doubled hyphens, uppercase, digits only,
  // an empty or uppercase suffix, a second underscore, whitespace, and an overlong name.
  for (const char* name : {"", "..", ".", "../v2/snaps", "a/b", "vlc?x=1", "vlc#x", "-v", "vlc-",
                           "a--b", "VLC", "123", "foo_", "foo_BAR", "foo_bar_baz", "vlc\n",
                           "foo bar", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(validSnapName(name));
    // Each of the five entry points must reject the name itself with ErrPackageNotFound, so a name
    // like "../v2/snaps" never reaches a request path.
    for (auto st : {a->Install(bg(), "op", name), a->Uninstall(bg(), "op", name),
                    a->ApplyUpdate(bg(), "op", name), a->Reinstall(bg(), "op", name),
                    StatusOf(a->GetDetails(bg(), name))}) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(platform::Is(st.error(), api::ErrPackageNotFound())) << st.error().What();
      EXPECT_THAT(st.error().What(), ::testing::HasSubstr("invalid snap name"));
    }
  }
  // No case produced any request.
  EXPECT_THAT(snapd.Calls(), IsEmpty());
}

// The merge rules are these. The version and installed size come from the installed copy when
// there is one. The description comes from the store copy whenever it exists. Desktop IDs are the
// base names of the installed apps' desktop files.
TEST(DetailsTest, StoreCopyMergedWithTheInstalledCopy) {
  const std::string store = Snap(
      "vlc", "app",
      R"("title":"VLC","description":"Plays everything.","version":"3.0.20","installed-size":0,)"
      R"("download-size":90,"apps":[])");
  const std::string local = Snap(
      "vlc", "app",
      R"("title":"vlc","description":"old text","version":"3.0.18","installed-size":300,)"
      R"("apps":[{"name":"vlc","desktop-file":"/var/lib/snapd/desktop/applications/vlc_vlc.desktop"}])");
  struct Case {
    const char* name;
    std::string local_reply;
    std::string store_reply;
    // Whether GetDetails should succeed; the fields after it are checked only when it does.
    bool ok;
    std::string version, description, error;
    int64_t installed_size;
    std::vector<std::string> desktop_ids;
  } cases[] = {
      {"both",
       Sync(local),
       List({store}),
       true,
       "3.0.18",
       "Plays everything.",
       "",
       300,
       {"vlc_vlc.desktop"}},
      {"store only",
       ErrorReply("snap-not-found", "snap \"vlc\" is not installed", 404),
       List({store}),
       true,
       "3.0.20",
       "Plays everything.",
       "",
       0,
       {}},
      {"installed only",
       Sync(local),
       List({}),
       true,
       "3.0.18",
       "old text",
       "",
       300,
       {"vlc_vlc.desktop"}},
      {"installed only, store fails",
       Sync(local),
       ErrorReply("", "store down", 500),
       true,
       "3.0.18",
       "old text",
       "",
       300,
       {"vlc_vlc.desktop"}},
      {"neither, store empty",
       ErrorReply("snap-not-found", "not installed", 404),
       List({}),
       false,
       "",
       "",
       "snap details: package not found: vlc",
       0,
       {}},
      {"neither, store fails",
       ErrorReply("snap-not-found", "not installed", 404),
       ErrorReply("", "store down", 500),
       false,
       "",
       "",
       "snap details: store down",
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSnapd snapd;
    auto a = New(nullptr, snapd.Client(), snapd.Host());
    // /v2/snaps/vlc is the installed copy and find?name=vlc is the store copy; each case queues
    // one reply for each.
    snapd.On("GET", "/v2/snaps/vlc", {c.local_reply});
    snapd.On("GET", "/v2/find?name=vlc", {c.store_reply});
    auto pkg = a->GetDetails(bg(), "vlc");
    ASSERT_EQ(pkg.has_value(), c.ok) << (pkg ? "" : pkg.error().What());
    if (!c.ok) {
      EXPECT_EQ(pkg.error().What(), c.error);
      // Only the empty-store case must carry ErrPackageNotFound. When the store fails, its own
      // error is returned under "snap details: ".
      if (c.error.find("package not found") != std::string::npos) {
        EXPECT_TRUE(platform::Is(pkg.error(), api::ErrPackageNotFound()));
      }
      continue;
    }
    EXPECT_EQ(pkg->ID, "vlc");
    EXPECT_EQ(pkg->Version, c.version);
    EXPECT_EQ(pkg->Description, c.description);
    EXPECT_EQ(pkg->InstalledSize, c.installed_size);
    EXPECT_EQ(pkg->DesktopIDs, c.desktop_ids);
  }
}

// Refresh offers are paired with the installed versions from /v2/snaps.
TEST(UpdatesTest, OfferedRefreshesWithTheInstalledVersions) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On("GET", "/v2/find?select=refresh", {List({})});
  EXPECT_THAT(*a->CheckUpdates(bg()), IsEmpty());
  // With nothing to refresh, the installed list is never fetched.
  EXPECT_THAT(snapd.Calls(), ElementsAre("GET /v2/find?select=refresh"));

  snapd.On("GET", "/v2/find?select=refresh",
           {List({Snap("vlc", "app", R"("title":"VLC","version":"3.0.20","download-size":90)"),
                  Snap("core22", "base", R"("version":"20240111")")})});
  snapd.On("GET", "/v2/snaps", {List({Snap("vlc", "app", R"("version":"3.0.18")")})});
  auto updates = a->CheckUpdates(bg());
  ASSERT_TRUE(updates) << updates.error().What();
  ASSERT_EQ(updates->size(), 2u);
  // vlc is offered 3.0.20 while 3.0.18 is installed. Its name comes from the title and its
  // download size from the offer.
  const auto& u = (*updates)[0];
  EXPECT_EQ(u.PackageID, "vlc");
  EXPECT_EQ(u.Name, "VLC");
  EXPECT_EQ(u.Backend, "snap");
  EXPECT_EQ(u.Scope, "system");
  EXPECT_EQ(u.CurrentVersion, "3.0.18");
  EXPECT_EQ(u.NewVersion, "3.0.20");
  EXPECT_EQ(u.DownloadSize, 90);
  // core22 is not in the installed list, so its current version is empty and its name falls back
  // to the snap name. Bases are kept here, unlike in Search.
  EXPECT_EQ((*updates)[1].Name, "core22");
  EXPECT_EQ((*updates)[1].CurrentVersion, "");

  // The refresh offers are still queued, so this reaches the installed-list query and reports its
  // failure as "snap list".
  snapd.On("GET", "/v2/snaps", {ErrorReply("", "busy", 500)});
  EXPECT_EQ(a->CheckUpdates(bg()).error().What(), "snap list: busy");
  snapd.On("GET", "/v2/find?select=refresh", {ErrorReply("", "offline", 500)});
  EXPECT_EQ(a->CheckUpdates(bg()).error().What(), "snap refresh check: offline");
}

// A snap is kept when it is of type "app" and has either an app that is not a daemon or a daemon
// with a desktop file. That drops nextcloud, whose only app is a daemon, and core22, a base.
TEST(InstalledTest, LaunchableAppsOnly) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On(
      "GET", "/v2/snaps",
      {List({Snap("vlc", "app",
                  R"("install-date":"2024-03-01T10:00:00.5+01:00","apps":[{"name":"vlc"}])"),
             Snap("nextcloud", "app", R"("apps":[{"name":"httpd","daemon":"simple"}])"),
             Snap("lxd", "app", R"("apps":[{"name":"daemon","daemon":"simple"},{"name":"lxc"}])"),
             Snap("tray", "app",
                  R"("apps":[{"name":"t","daemon":"simple","desktop-file":"/x/tray_t.desktop"}])"),
             Snap("core22", "base", R"("apps":[{"name":"x"}])")})});
  auto list = a->ListInstalled(bg());
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "vlc");
  // The date 2024-03-01T10:00:00.5+01:00 is 09:00:00.5 UTC, which is 1709251200 for midnight plus
  // 32400 s, with 500000000 ns.
  EXPECT_EQ((*list)[0].InstalledAt, platform::Time::FromUnix(1709283600, 500000000));
  EXPECT_EQ((*list)[0].Scope, "system");
  EXPECT_FALSE((*list)[0].AutoUpdates);
  EXPECT_EQ((*list)[1].ID, "lxd");
  // With no install-date the time stays zero.
  EXPECT_TRUE((*list)[1].InstalledAt.IsZero());
  EXPECT_EQ((*list)[2].ID, "tray");

  snapd.On("GET", "/v2/snaps", {ErrorReply("", "busy", 500)});
  EXPECT_EQ(a->ListInstalled(bg()).error().What(), "snap list: busy");
}

// Clean compares every revision from select=all against the current revisions from /v2/snaps and
// removes each revision that is not current. The status text plays no part: gimp's "Active"
// revision 7 is removed because 8 is current.
TEST(CleanTest, RemovesEachInactiveRevisionAndStopsAtTheFirstFailure) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On("GET", "/v2/snaps?select=all",
           {List({Snap("vlc", "app", R"("revision":"3","status":"active")"),
                  Snap("vlc", "app", R"("revision":"2","status":"installed")"),
                  Snap("gimp", "app", R"("revision":"7","status":"Active")"),
                  Snap("core22", "base", R"("revision":"9","status":"installed")")})});
  snapd.On("GET", "/v2/snaps",
           {List({Snap("vlc", "app", R"("revision":"3","status":"active")"),
                  Snap("gimp", "app", R"("revision":"8","status":"active")"),
                  Snap("core22", "base", R"("revision":"10","status":"active")")})});
  snapd.On("POST", "/v2/snaps/vlc", {Async("1")});
  snapd.On("GET", "/v2/changes/1", {ChangeResult("1", "Done", "Remove")});
  snapd.On("POST", "/v2/snaps/gimp", {ErrorReply("", "cannot remove")});
  snapd.On("POST", "/v2/snaps/core22", {Sync("null")});
  auto st = a->Clean(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "snap remove: cannot remove");
  auto reqs = snapd.Requests();
  // The five requests are the two lists, the POST for vlc revision 2, its change poll, and the
  // POST for gimp revision 7, which fails.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].body, R"({"action":"remove","revision":"2"})");
  EXPECT_EQ(reqs[4].body, R"({"action":"remove","revision":"7"})");
  // Clean stops at gimp's failure, so core22's revision 9 is never posted.
  EXPECT_EQ(snapd.Count("POST", "/v2/snaps/core22"), 0u);

  // A failure of either list is reported as "snap list".
  snapd.On("GET", "/v2/snaps?select=all", {ErrorReply("", "busy", 500)});
  EXPECT_EQ(a->Clean(bg()).error().What(), "snap list: busy");
  snapd.On("GET", "/v2/snaps?select=all", {List({})});
  snapd.On("GET", "/v2/snaps", {ErrorReply("", "busy", 500)});
  EXPECT_EQ(a->Clean(bg()).error().What(), "snap list: busy");

  // snapd's program is there but the daemon does not answer: nothing to clean.
  auto silent =
      New(nullptr, newClient({.socket_path = snapd.dir() + "/none.socket"}), snapd.Host());
  EXPECT_TRUE(silent->Clean(bg()));
}

// Both revisions say "installed", and revision 5 counts as current because /v2/snaps lists it.
// Only revision 4 is removed.
TEST(CleanTest, KeepsTheCurrentRevisionOfADisabledSnap) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On("GET", "/v2/snaps?select=all",
           {List({Snap("tool", "app", R"("revision":"5","status":"installed")"),
                  Snap("tool", "app", R"("revision":"4","status":"installed")")})});
  snapd.On("GET", "/v2/snaps",
           {List({Snap("tool", "app", R"("revision":"5","status":"installed")")})});
  snapd.On("POST", "/v2/snaps/tool", {Sync("null")});
  ASSERT_TRUE(a->Clean(bg()));
  ASSERT_EQ(snapd.Count("POST", "/v2/snaps/tool"), 1u);
  EXPECT_EQ(snapd.Requests().back().body, R"({"action":"remove","revision":"4"})");
}

// StartService first enables the socket, then polls seed.loaded until it reads true. A 500 and a
// false both mean "not yet", which makes three readings.
TEST(StartServiceTest, StartsTheSocketAndWaitsUntilSeeded) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On(
      "GET", "/v2/snaps/system/conf?keys=seed.loaded",
      {ErrorReply("", "", 500), Sync(R"({"seed.loaded":false})"), Sync(R"({"seed.loaded":true})")});
  ASSERT_TRUE(a->StartService(bg()));
  EXPECT_THAT(snapd.SystemctlCalls(), ElementsAre("enable --now snapd.socket"));
  EXPECT_EQ(snapd.Count("GET", "/v2/snaps/system/conf?keys=seed.loaded"), 3u);
}

// When the wait is cancelled, the call returns the "still starting up" message rather than an
// error from the context.
TEST(StartServiceTest, GivesUpWhenTheWaitEndsOrWhenSystemctlFails) {
  FakeSnapd snapd;
  auto a = New(nullptr, snapd.Client(), snapd.Host());
  snapd.On("GET", "/v2/snaps/system/conf?keys=seed.loaded", {Sync(R"({"seed.loaded":false})")});
  // The caller's context ends the wait as the time limit would, after a few readings.
  auto [ctx, cancel] = platform::WithCancel(bg());
  std::atomic<int> readings{0};
  // The hook runs before each request the fake receives, and the third reading cancels the
  // context.
  snapd.Before([&](const testing::ReceivedRequest&, std::stop_token) {
    if (++readings == 3) cancel();
  });
  EXPECT_EQ(a->StartService(ctx).error().What(),
            "snapd is still starting up; try again in a moment");
  EXPECT_GE(readings, 3);
  // Clears the hook so the next adapter's requests run without it.
  snapd.Before(nullptr);

  // systemctl fails with this output and exit status 1, and the error quotes the command, the
  // status and the output with its surrounding whitespace trimmed.
  hostOptions failing =
      snapd.Host("  Failed to enable unit: Unit file snapd.socket does not exist.\n", 1);
  auto b = New(nullptr, snapd.Client(), failing);
  EXPECT_EQ(b->StartService(bg()).error().What(),
            "systemctl enable --now snapd.socket: exit status 1: Failed to enable unit: Unit "
            "file snapd.socket does not exist.");
}

}  // namespace
}  // namespace vendaro::snap
