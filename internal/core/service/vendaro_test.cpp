// Registry, backend choice, single-package operations, batches, .flatpakref, AppImage
// requests, details and add-ons.
#include "internal/core/service/vendaro.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/platform/strings.hpp"
#include "internal/testkit/testkit.hpp"

namespace vendaro::service {
namespace {

using platform::Context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::bg;
using testkit::Call;
using testkit::FacadeFixture;
using testkit::NewFake;

// Builds priority rules from a default order and optional per-application orders. App stays unset
// when no application order is given, so a rule set with no app rules differs from one whose app
// rules are empty.
api::Priority Rules(std::vector<api::Backend> order,
                    std::map<std::string, std::vector<api::Backend>> apps = {}) {
  api::Priority p;
  p.Default.Order = std::move(order);
  if (!apps.empty()) {
    p.App.emplace();
    for (auto& [id, o] : apps) (*p.App)[id].Order = o;
  }
  return p;
}

// Collects argument i of each recorded call, in call order. For example, calls Install(op, "a")
// and Install(op, "b") give {"a", "b"} for i = 1. at() throws if a call has fewer arguments.
std::vector<std::string> Args(const std::vector<Call>& calls, std::size_t i) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.args.at(i));
  return out;
}

// With no backend named, the first backend in the priority order that is both registered and
// available is chosen. In the first case the app rule for "tool" (snap, flatpak) replaces the
// default order, snap is unavailable, so flatpak wins and nix is never considered.
TEST(VendaroInstallTest, ChoosesTheBackendByPriorityAndAvailability) {
  struct Case {
    const char* name;
    api::Priority rules;
    std::vector<std::string> registered;  // in this order; "-name" registers it unavailable
    std::string chosen;                   // empty: the install fails with error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"app rule, first unavailable",
       Rules({"nix"}, {{"tool", {"snap", "flatpak"}}}),
       {"-snap", "flatpak", "nix"},
       "flatpak",
       ""},
      {"unregistered names passed over", Rules({"brew", "nix"}), {"nix"}, "nix", ""},
      {"default order when app rule is empty", Rules({"nix"}, {{"tool", {}}}), {"nix"}, "nix", ""},
      {"disabled sources still count", Rules({"snap"}), {"snap"}, "snap", ""},
      {"empty order",
       Rules({}),
       {"flatpak"},
       "",
       "install requires --source: no matching priority rule for \"tool\""},
      {"nothing available",
       Rules({"snap", "flatpak"}),
       {"-snap", "-flatpak"},
       "",
       "install: no available backend matches priority for \"tool\" (order=[snap flatpak])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FacadeFixture f;  // the default settings disable "snap"
    f.priority->SetRules(c.rules);
    // Each name is copied, so stripping the leading '-' leaves the case table untouched.
    for (auto name : c.registered) {
      const bool available = name[0] != '-';
      if (!available) name.erase(0, 1);
      auto b = NewFake<>(name);
      b->SetAvailable(available);
      f.vendaro->Register(name, b);
    }
    // An empty backend name asks the facade to choose by the priority rules.
    auto id = f.vendaro->Install(bg(), "tool", "");
    if (c.chosen.empty()) {
      // A failed choice records no operation at all, as the check below confirms.
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().What(), c.error);
      EXPECT_THAT(f.ops->ListActive(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(id) << id.error().What();
    auto op = f.ops->Get(*id);
    EXPECT_EQ(op->Type, "install");
    EXPECT_EQ(op->Backend, c.chosen);
    // The fixture's facade runs in system scope, and each operation records that scope.
    EXPECT_EQ(op->Scope, "system");
    EXPECT_TRUE(f.Done(*id));
  }
}

// A facade with no priority provider needs an explicit source. A provider that fails to load has
// its error prefixed with "load priority: " and kept as the cause, so platform::Is still matches
// it.
TEST(VendaroInstallTest, PriorityProviderProblems) {
  {
    testkit::FacadeFixture f;
    // NewVendaro accepts null priority, settings and logger. This facade has none of them.
    auto vendaro = NewVendaro("user", f.ops, nullptr, nullptr, nullptr, {});
    auto id = vendaro->Install(bg(), "tool", "");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().What(), "install requires --source: no priority provider configured");
  }
  {
    testkit::FacadeFixture f;
    platform::Error cause("parse priority.toml: bad");
    f.priority->FailLoad(cause);
    auto id = f.vendaro->Install(bg(), "tool", "");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().What(), "load priority: parse priority.toml: bad");
    EXPECT_TRUE(platform::Is(id.error(), cause));
  }
}

// A named backend bypasses both the priority rules and the settings: snap is disabled by the
// fixture's default settings yet still installs. A name that is not registered fails with
// ErrBackendUnavailable.
TEST(VendaroInstallTest, NamedBackendIsUsedEvenWhenDisabled) {
  FacadeFixture f;
  auto snap = NewFake<>("snap");
  f.vendaro->Register("snap", snap);
  auto id = f.vendaro->Install(bg(), "tool", "snap");
  ASSERT_TRUE(id);
  ASSERT_TRUE(f.Done(*id));
  // The backend's first argument is the operation id and the second is the package id.
  EXPECT_THAT(snap->CallsOf("Install")[0].args, ElementsAre(*id, "tool"));

  auto missing = f.vendaro->Install(bg(), "tool", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), R"(backend unavailable: "nope")");
  EXPECT_TRUE(platform::Is(missing.error(), api::ErrBackendUnavailable()));
}

// Without a backend name, the installed lists of all backends are read. The first registered
// backend whose list holds the id wins, matching either the package id or, as for nix, its AppID.
// A backend whose listing fails is logged at debug level and skipped.
TEST(VendaroInstalledTest, FindsTheInstalledBackendInRegistrationOrder) {
  FacadeFixture f;
  auto broken = NewFake<>("brew");
  broken->FailOn("ListInstalled", platform::Error("brew missing"));
  auto nix = NewFake<>("nix");
  nix->SetInstalled({testkit::InstalledEntry("nix", "nixpkgs.tool", "tool")});
  auto flatpak = NewFake<>("flatpak");
  flatpak->SetInstalled({testkit::InstalledEntry("flatpak", "tool")});
  f.vendaro->Register("brew", broken);
  f.vendaro->Register("nix", nix);
  f.vendaro->Register("flatpak", flatpak);

  // Both list "tool" (nix by its AppID); the first registered answers, every time.
  for (int i = 0; i < 20; ++i) {
    auto id = f.vendaro->Uninstall(bg(), "tool", "");
    ASSERT_TRUE(id);
    EXPECT_EQ(f.ops->Get(*id)->Backend, "nix");
    EXPECT_EQ(f.ops->Get(*id)->Type, "uninstall");
  }
  EXPECT_FALSE(
      f.log.Find({"level=DEBUG", "installed list failed", "backend=brew", "brew missing"}).empty());
  auto reinstall = f.vendaro->Reinstall(bg(), "tool", "");
  ASSERT_TRUE(reinstall);
  // A reinstall is recorded with the type "install", yet the backend's Reinstall is what runs.
  EXPECT_EQ(f.ops->Get(*reinstall)->Type, "install");
  ASSERT_TRUE(f.Done(*reinstall));
  EXPECT_EQ(nix->CountOf("Reinstall"), 1u);

  // Each request that locates a package through the installed lists refuses an id that no backend
  // lists, and records no operation.
  for (auto request : {&Vendaro::Uninstall, &Vendaro::Reinstall, &Vendaro::ApplyUpdate}) {
    testkit::FacadeFixture g;
    g.vendaro->Register("nix", nix);
    auto id = ((*g.vendaro).*request)(bg(), "ghost", "");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().What(), R"(package not found: "ghost")");
    EXPECT_TRUE(platform::Is(id.error(), api::ErrPackageNotFound()));
    EXPECT_THAT(g.ops->ListActive(), IsEmpty());
  }
}

// Only a successful single-package update scans its backend for updates afterwards; a failed one
// leaves the cache untouched. A failing scan is logged but does not turn the update into a
// failure.
TEST(VendaroUpdateTest, SuccessfulUpdateSettlesThatBackendOnly) {
  FacadeFixture f;
  auto nix = NewFake<>("nix");
  auto brew = NewFake<>("brew");
  brew->FailOn("ApplyUpdate", platform::Error("brew: exit status 1"));
  f.vendaro->Register("nix", nix);
  f.vendaro->Register("brew", brew);

  auto ok = f.vendaro->ApplyUpdate(bg(), "hello", "nix");
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.ops->Get(*ok)->Type, "update");
  ASSERT_TRUE(f.Done(*ok)->success);
  EXPECT_EQ(nix->CountOf("CheckUpdates"), 1u);

  auto failed = f.vendaro->ApplyUpdate(bg(), "wget", "brew");
  ASSERT_TRUE(failed);
  auto done = f.Done(*failed);
  EXPECT_FALSE(done->success);
  EXPECT_EQ(done->error, "brew: exit status 1");
  EXPECT_EQ(brew->CountOf("CheckUpdates"), 0u);

  // A failing scan afterwards is logged with its backend and leaves the update a success.
  nix->FailOn("CheckUpdates", platform::Error("nix: cache locked"));
  auto settled = f.vendaro->ApplyUpdate(bg(), "hello", "nix");
  ASSERT_TRUE(settled);
  auto settled_done = f.Done(*settled);
  ASSERT_TRUE(settled_done);
  EXPECT_TRUE(settled_done->success);
  EXPECT_EQ(f.ops->Get(*settled)->State, "completed");
  EXPECT_FALSE(
      f.log.Find({"level=DEBUG", "settle update scan failed", "backend=nix", "nix: cache locked"})
          .empty());
}

TEST(VendaroUpdateTest, ASettleScanThatNeverEndsDoesNotHoldTheUpdateBack) {
  using Request = std::function<platform::Result<std::string>(Vendaro&)>;
  const std::pair<const char*, Request> requests[] = {
      {"one package", [](Vendaro& v) { return v.ApplyUpdate(bg(), "hello", "nix"); }},
      {"everything", [](Vendaro& v) { return v.ApplyAllUpdates(bg()); }},
  };
  for (const auto& [what, request] : requests) {
    SCOPED_TRACE(what);
    FacadeFixture f;
    // The hour-long deadline cannot end anything within the test's wait. Only the 200 ms deadline,
    // under which the settle scan runs, can stop the stalled scan.
    f.vendaro->SetQueryDeadlines({std::chrono::hours(1), std::chrono::milliseconds(200)});
    auto nix = NewFake<>("nix");
    auto gate = std::make_shared<testkit::Gate>();
    // Stalls without looking at its context, for longer than the test waits.
    nix->OnCall("CheckUpdates", [gate](const testkit::Call&) { gate->Pass(6 * testkit::kBound); });
    f.vendaro->Register("nix", nix);
    auto id = request(*f.vendaro);
    ASSERT_TRUE(id);
    auto done = f.Done(*id);
    ASSERT_TRUE(done) << "no completion while the scan stalls";
    EXPECT_TRUE(done->success);
    // The scan was started exactly once, and the update completed anyway.
    EXPECT_EQ(gate->Arrivals(), 1u);
    EXPECT_FALSE(
        f.log.Find({"settle update scan failed", "backend=nix", "deadline exceeded"}).empty());
    // Releases the stalled scan so the fake can return before the fixture is destroyed.
    gate->Open();
  }
}

// A backend without the batch capability gets one single call per id, in order, each carrying the
// operation id; the first failure stops the batch. A batching backend gets a single call with the
// ids joined by ", ", which is also the operation's PackageID.
TEST(VendaroBatchTest, BatchesWithAndWithoutTheCapability) {
  using Request = platform::Result<std::string> (Vendaro::*)(
      const Context&, const std::vector<std::string>&, const api::Backend&);
  struct Kind {
    Request request;
    std::string type, batch_call, single_call;
  };
  const std::vector<Kind> kinds = {
      {&Vendaro::InstallBatch, "install", "InstallBatch", "Install"},
      {&Vendaro::UninstallBatch, "uninstall", "UninstallBatch", "Uninstall"},
      {&Vendaro::ApplyUpdateBatch, "update", "ApplyUpdateBatch", "ApplyUpdate"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    FacadeFixture f;
    auto plain = NewFake<>("brew");
    auto batching = NewFake<testkit::WithBatch>("flatpak");
    f.vendaro->Register("brew", plain);
    f.vendaro->Register("flatpak", batching);

    auto one_by_one = ((*f.vendaro).*k.request)(bg(), {"a", "b"}, "brew");
    ASSERT_TRUE(one_by_one);
    EXPECT_EQ(f.ops->Get(*one_by_one)->PackageID, "a, b");
    EXPECT_EQ(f.ops->Get(*one_by_one)->Type, k.type);
    ASSERT_TRUE(f.Done(*one_by_one)->success);
    EXPECT_THAT(Args(plain->CallsOf(k.single_call), 1), ElementsAre("a", "b"));
    EXPECT_THAT(Args(plain->CallsOf(k.single_call), 0), ElementsAre(*one_by_one, *one_by_one));
    EXPECT_EQ(plain->CountOf("CheckUpdates"), 0u);  // batch updates are not settled

    auto whole = ((*f.vendaro).*k.request)(bg(), {"a", "b"}, "flatpak");
    ASSERT_TRUE(whole);
    ASSERT_TRUE(f.Done(*whole)->success);
    EXPECT_THAT(batching->CallsOf(k.batch_call)[0].args, ElementsAre(*whole, "a, b"));
    EXPECT_EQ(batching->CountOf(k.single_call), 0u);

    // Without the capability the first failure ends the batch.
    plain->FailOn(k.single_call, "a", platform::Error("a broke"));
    auto stopped = ((*f.vendaro).*k.request)(bg(), {"a", "b"}, "brew");
    ASSERT_TRUE(stopped);
    auto done = f.Done(*stopped);
    EXPECT_FALSE(done->success);
    EXPECT_EQ(done->error, "a broke");
    // Calls accumulate across requests: "a" and "b" come from the first batch, and the stopped
    // batch adds only "a" because "b" is never reached.
    EXPECT_THAT(Args(plain->CallsOf(k.single_call), 1), ElementsAre("a", "b", "a"));
  }
}

// All batch arguments are validated before any operation is recorded. The empty list is checked
// before the backend: {} with no backend reports the empty batch, not the missing source. An
// overlong id is echoed only up to kEchoLimit bytes, followed by an ellipsis, with its full length
// stated.
TEST(VendaroBatchTest, BatchArgumentsAreCheckedBeforeAnyOperation) {
  FacadeFixture f;
  f.vendaro->Register("brew", NewFake<>("brew"));
  struct Case {
    std::vector<std::string> ids;
    std::string backend, error;
  };
  const std::vector<Case> cases = {
      {{}, "", "batch requires at least one package"},
      {{}, "brew", "batch requires at least one package"},
      {{"a"}, "", "batch requires an explicit source: cannot mix backends in one transaction"},
      {{"a"}, "snap", R"(backend unavailable: "snap")"},
      {std::vector<std::string>(kMaxBatchIDs + 1, "a"), "brew",
       "batch of 1001 packages exceeds the limit of 1000"},
      {{"a", std::string(kMaxPackageIDBytes + 1, 'x')},
       "brew",
       "package id \"" + std::string(platform::kEchoLimit, 'x') +
           "\"\u2026 of 4097 bytes exceeds the limit of 4096 bytes"},
  };
  for (const auto& c : cases) {
    for (auto call :
         {&Vendaro::InstallBatch, &Vendaro::UninstallBatch, &Vendaro::ApplyUpdateBatch}) {
      auto id = ((*f.vendaro).*call)(bg(), c.ids, c.backend);
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().What(), c.error);
    }
  }
  EXPECT_THAT(f.ops->ListActive(), IsEmpty());
}

// The largest batch that is taken: its record keeps the first 4 KiB of the joined ids.
TEST(VendaroBatchTest, TheRecordKeepsACutPackageText) {
  FacadeFixture f;
  f.vendaro->Register("brew", NewFake<testkit::WithBatch>("brew"));
  // This batch sits exactly at both bounds: 1000 ids of 4096 bytes each. The joined text is 1000 ×
  // 4096 bytes plus 999 two-byte separators. Only the first kMaxPackageText bytes of it, plus an
  // ellipsis, are recorded.
  const std::vector<std::string> ids(kMaxBatchIDs, std::string(kMaxPackageIDBytes, 'x'));
  auto id = f.vendaro->ApplyUpdateBatch(bg(), ids, "brew");
  ASSERT_TRUE(id) << id.error().What();
  auto op = f.ops->Get(*id);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->PackageID, std::string(Operations::kMaxPackageText, 'x') + "\u2026");
  ASSERT_TRUE(f.Done(*id));
}

// A single-package request with an id beyond the bound is refused before any operation: the id
// would otherwise ride in the queued operation, the backend's command and its error text.
TEST(VendaroInstallTest, AnOverlongPackageIdIsRefusedBeforeAnyOperation) {
  FacadeFixture f;
  auto brew = NewFake<>("brew");
  f.vendaro->Register("brew", brew);
  const std::string id(kMaxPackageIDBytes + 1, 'x');
  const std::string error = "package id \"" + std::string(platform::kEchoLimit, 'x') +
                            "\"\u2026 of 4097 bytes exceeds the limit of 4096 bytes";
  // The length check precedes backend choice, both with a named backend and with an empty name.
  // The empty name would otherwise list installed packages, yet brew sees no call at all.
  for (const char* backend : {"brew", ""}) {
    for (auto call :
         {&Vendaro::Install, &Vendaro::Uninstall, &Vendaro::Reinstall, &Vendaro::ApplyUpdate}) {
      auto op = ((*f.vendaro).*call)(bg(), id, backend);
      ASSERT_FALSE(op);
      EXPECT_EQ(op.error().What(), error);
    }
  }
  EXPECT_THAT(f.ops->ListActive(), IsEmpty());
  EXPECT_THAT(brew->Calls(), IsEmpty());
  // The bound is inclusive: an id of exactly kMaxPackageIDBytes is accepted.
  auto longest = f.vendaro->Install(bg(), std::string(kMaxPackageIDBytes, 'x'), "brew");
  ASSERT_TRUE(longest) << longest.error().What();
  ASSERT_TRUE(f.Done(*longest));
}

// One caller whose installs stall starts operations without end: beyond its bound they are
// refused and nothing is recorded, while another caller still starts its own.
TEST(VendaroInstallTest, OneCallerStartsABoundedNumberOfOperations) {
  FacadeFixture f;
  auto brew = NewFake<>("brew");
  auto gate = std::make_shared<testkit::Gate>();
  // Each install stalls, so every operation this caller starts stays under way and counts against
  // its bound.
  brew->OnCall("Install", [gate](const Call&) { gate->Pass(6 * testkit::kBound); });
  f.vendaro->Register("brew", brew);
  const auto script = platform::WithCaller(bg(), "uid 65534");
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxOperationsPerCaller; ++i) {
    auto id = f.vendaro->Install(script, "tool", "brew");
    ASSERT_TRUE(id) << i << ": " << id.error().What();
    ids.push_back(*id);
  }
  // Once the caller is at its bound, any further operation type is refused with
  // ErrTooManyOperations, and a batch is refused as well.
  for (auto call : {&Vendaro::Install, &Vendaro::ApplyUpdate}) {
    auto refused = ((*f.vendaro).*call)(script, "tool", "brew");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(platform::Is(refused.error(), ErrTooManyOperations())) << refused.error().What();
  }
  auto batch = f.vendaro->InstallBatch(script, {"a", "b"}, "brew");
  ASSERT_FALSE(batch);
  // Refused requests record nothing, so the active count stays exactly at the bound.
  EXPECT_EQ(f.ops->ListActive().size(), kMaxOperationsPerCaller);
  // The bound is per caller: a different caller still starts an operation while the first caller
  // is full.
  auto other = f.vendaro->Install(platform::WithCaller(bg(), "uid 1000"), "tool", "brew");
  ASSERT_TRUE(other) << other.error().What();
  ids.push_back(*other);
  gate->Open();
  // Opening the gate lets every stalled install finish, including the other caller's.
  for (const auto& id : ids) ASSERT_TRUE(f.Done(id));
}

// The Name in the [Flatpak Ref] group becomes the recorded PackageID, and the backend is always
// flatpak. The backend receives the whole ref text unchanged, after the operation id.
TEST(VendaroFlatpakrefTest, InstallsFromRefTextOrFailsBeforeRecording) {
  const std::string ref = "[Flatpak Ref]\nName=org.example.Tool\nUrl=https://example.org/repo\n";
  {
    FacadeFixture f;
    auto flatpak = NewFake<testkit::WithRefInstall>("flatpak");
    f.vendaro->Register("flatpak", flatpak);
    auto id = f.vendaro->InstallFlatpakref(bg(), ref);
    ASSERT_TRUE(id);
    auto op = f.ops->Get(*id);
    EXPECT_EQ(op->Type, "install");
    EXPECT_EQ(op->PackageID, "org.example.Tool");
    EXPECT_EQ(op->Backend, "flatpak");
    ASSERT_TRUE(f.Done(*id));
    EXPECT_THAT(flatpak->CallsOf("InstallFlatpakref")[0].args, ElementsAre(*id, ref));

    // Text without a [Flatpak Ref] Name is refused while being read, before any operation exists.
    auto bad = f.vendaro->InstallFlatpakref(bg(), "[Other]\nName=x\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().What(), "not a valid flatpakref: missing [Flatpak Ref] Name");

    // Each queued install keeps its text: one far larger than any ref file is refused.
    std::string huge = ref;
    while (huge.size() <= kMaxFlatpakrefBytes) huge += "Comment=" + std::string(60000, 'x') + "\n";
    auto refused = f.vendaro->InstallFlatpakref(bg(), huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().What(), "flatpakref of " + std::to_string(huge.size()) +
                                          " bytes exceeds the limit of " +
                                          std::to_string(kMaxFlatpakrefBytes) + " bytes");
    // Still one call: neither the malformed nor the oversized text reached the backend.
    EXPECT_EQ(flatpak->CountOf("InstallFlatpakref"), 1u);
  }
  struct Case {
    bool registered;
    std::string error;
  };
  // An unregistered flatpak backend and one without the ref-install capability are refused with
  // different messages. Neither leaves an operation behind.
  for (const auto& c : std::vector<Case>{{false, R"(backend unavailable: "flatpak")"},
                                         {true, "flatpak backend does not support ref install"}}) {
    FacadeFixture f;
    if (c.registered) f.vendaro->Register("flatpak", NewFake<>("flatpak"));
    auto id = f.vendaro->InstallFlatpakref(bg(), ref);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().What(), c.error);
    EXPECT_THAT(f.ops->ListActive(), IsEmpty());
  }
}

// Each AppImage request is tried three ways: without an appimage backend, with one lacking the
// capability, and with one that has it. A backend failure is returned with its message unchanged.
TEST(VendaroAppImageTest, RequestsNeedTheirCapability) {
  using Request = std::function<platform::Status(Vendaro&)>;
  struct Case {
    const char* name;
    Request request;
    std::string missing;  // the message without the capability
    std::string call;
  };
  const std::vector<Case> cases = {
      {"set source", [](Vendaro& v) { return v.SetAppImageUpdateSource(bg(), "app", "{}"); },
       "appimage backend does not support update source overrides", "SetUpdateSource"},
      {"clear source", [](Vendaro& v) { return v.ClearAppImageUpdateSource(bg(), "app"); },
       "appimage backend does not support update source overrides", "ClearUpdateSource"},
      {"list versions",
       [](Vendaro& v) -> platform::Status {
         // The list result is reduced to a status so that every case fits one request type.
         auto r = v.ListAppImageVersions(bg(), "app");
         if (!r) return platform::Fail(r.error());
         return platform::Ok();
       },
       "appimage backend does not support versions", "ListVersions"},
      {"rollback", [](Vendaro& v) { return v.RollbackAppImage(bg(), "app", "1.0"); },
       "appimage backend does not support rollback", "Rollback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FacadeFixture none;
    auto st = c.request(*none.vendaro);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), R"(backend unavailable: "appimage")");

    FacadeFixture bare;
    bare.vendaro->Register("appimage", NewFake<>("appimage"));
    st = c.request(*bare.vendaro);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.missing);

    FacadeFixture full;
    auto appimage = NewFake<testkit::WithVersions, testkit::WithUpdateSource>("appimage");
    full.vendaro->Register("appimage", appimage);
    EXPECT_TRUE(c.request(*full.vendaro));
    // The backend gets the name as its first argument, with no operation id before it, unlike the
    // queued package operations.
    EXPECT_EQ(appimage->CallsOf(c.call)[0].args[0], "app");
    appimage->FailOn(c.call, platform::Error("no such appimage"));
    st = c.request(*full.vendaro);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "no such appimage");
  }
}

// The token is trimmed, then saved as a secret, then handed to the backend, and the settings show
// only that a token exists. A blank token removes the secret and hands the backend an empty
// string.
TEST(VendaroAppImageTest, GitHubTokenIsTrimmedSavedAndFlagged) {
  {
    FacadeFixture f;
    auto appimage = NewFake<testkit::WithGitHubToken>("appimage");
    f.vendaro->Register("appimage", appimage);
    ASSERT_TRUE(f.vendaro->SetAppImageGitHubToken(bg(), "  ghp_secret \n"));
    EXPECT_EQ(f.store->Secret("system", "appimage-github-token"), "ghp_secret");
    EXPECT_THAT(appimage->CallsOf("SetGitHubToken")[0].args, ElementsAre("ghp_secret"));
    EXPECT_TRUE(f.vendaro->GetDaemonSettings(bg())->Backend.AppImage.HasGitHubToken);

    ASSERT_TRUE(f.vendaro->SetAppImageGitHubToken(bg(), "   "));
    EXPECT_EQ(f.store->Secret("system", "appimage-github-token"), std::nullopt);
    EXPECT_THAT(appimage->CallsOf("SetGitHubToken")[1].args, ElementsAre(""));
    EXPECT_FALSE(f.vendaro->GetDaemonSettings(bg())->Backend.AppImage.HasGitHubToken);
    // The token text never appears in any log line.
    for (const auto& line : f.log.Lines()) EXPECT_EQ(line.find("ghp_secret"), std::string::npos);

    // When saving fails, the error is prefixed with "save github token: " and the backend is not
    // told. Its count stays at 2, so the save comes before the push.
    f.store->FailSaveSecret(platform::Error("write secrets: read-only file system"));
    auto st = f.vendaro->SetAppImageGitHubToken(bg(), "other");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "save github token: write secrets: read-only file system");
    EXPECT_EQ(appimage->CountOf("SetGitHubToken"), 2u);
  }
  {
    // A backend that cannot take a token is refused before any secret is written.
    FacadeFixture f;
    f.vendaro->Register("appimage", NewFake<>("appimage"));
    auto st = f.vendaro->SetAppImageGitHubToken(bg(), "tok");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "appimage backend does not take a GitHub token");
    EXPECT_EQ(f.store->SecretWrites(), 0);
  }
  {
    FacadeFixture f;
    // A facade built with no settings store refuses a token change.
    auto vendaro = NewVendaro("system", f.ops, nullptr, nullptr, nullptr, {});
    EXPECT_EQ(vendaro->SetAppImageGitHubToken(bg(), "tok").error().What(),
              "settings store not configured");
  }
}

// The identity resolver maps (backend, id) to a group key and the key to catalogue information. A
// non-empty catalogue name or summary replaces the package's own. A catalogue homepage fills only
// an empty one. A catalogue icon is used only over https, and only when the package has no icons
// of its own.
TEST(VendaroDetailsTest, CatalogueOverlay) {
  struct Case {
    const char* name;
    api::Package pkg;
    port::AppInfo info;
    std::string want_name, want_summary, want_homepage, want_icon;
  };
  api::Package base;
  base.ID = "org.example.Tool";
  base.Name = "tool";
  base.Summary = "own summary";
  base.Backend = "flatpak";
  auto with_homepage = base;
  with_homepage.Homepage = "https://own.example";
  auto with_icon_map = base;
  with_icon_map.IconURLs[64] = "file:///icons/64/tool.png";
  // Each AppInfo here is written in the order name, summary, homepage, icon.
  const std::vector<Case> cases = {
      {"catalogue fills",
       base,
       {"Tool", "A tool", "https://tool.example", "https://cdn/tool.png"},
       "Tool",
       "A tool",
       "https://tool.example",
       "https://cdn/tool.png"},
      {"empty catalogue members keep the package's",
       base,
       {"", "", "", ""},
       "tool",
       "own summary",
       "",
       ""},
      {"own homepage kept",
       with_homepage,
       {"", "", "https://tool.example", ""},
       "tool",
       "own summary",
       "https://own.example",
       ""},
      {"icon only over https",
       base,
       {"", "", "", "http://cdn/tool.png"},
       "tool",
       "own summary",
       "",
       ""},
      {"own icons kept",
       with_icon_map,
       {"", "", "", "https://cdn/tool.png"},
       "tool",
       "own summary",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FacadeFixture f;
    auto flatpak = NewFake<>("flatpak");
    flatpak->SetDetails(c.pkg);
    f.vendaro->Register("flatpak", flatpak);
    auto resolver = std::make_shared<testkit::FakeIdentityResolver>();
    resolver->SetGroupKey("flatpak", "org.example.Tool", "map:tool");
    resolver->SetAppInfo("map:tool", c.info);
    f.vendaro->SetIdentityResolver(resolver);
    auto pkg = f.vendaro->GetDetails(bg(), "org.example.Tool", "flatpak");
    ASSERT_TRUE(pkg);
    EXPECT_EQ(pkg->Name, c.want_name);
    EXPECT_EQ(pkg->Summary, c.want_summary);
    EXPECT_EQ(pkg->Homepage, c.want_homepage);
    EXPECT_EQ(pkg->IconURL, c.want_icon);
  }
}

// Without a backend name, details come from the backend that lists the package as installed; an id
// that no backend lists is not found. A backend's own not-found error passes through so that
// SameAs still matches ErrPackageNotFound.
TEST(VendaroDetailsTest, DetailsOfAnInstalledPackageAndErrors) {
  FacadeFixture f;
  auto nix = NewFake<>("nix");
  nix->SetInstalled({testkit::InstalledEntry("nix", "hello")});
  f.vendaro->Register("nix", nix);
  auto pkg = f.vendaro->GetDetails(bg(), "hello", "");
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->ID, "hello");
  EXPECT_EQ(f.vendaro->GetDetails(bg(), "cowsay", "").error().What(),
            R"(package not found: "cowsay")");
  nix->FailOn("GetDetails", api::ErrPackageNotFound());
  auto missing = f.vendaro->GetDetails(bg(), "cowsay", "nix");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(api::ErrPackageNotFound()));
}

// Add-ons are absent but successful when no backend is named, when the backend lacks the add-on
// capability (brew), and when it is not registered (snap). Only flatpak, which has the capability,
// returns a list.
TEST(VendaroAddonsTest, AbsentWithoutNameOrCapability) {
  FacadeFixture f;
  auto flatpak = NewFake<testkit::WithAddons>("flatpak");
  api::AddonSummary addon;
  addon.ID = "org.example.Tool.Plugin";
  flatpak->SetAddons({addon});
  f.vendaro->Register("flatpak", flatpak);
  f.vendaro->Register("brew", NewFake<>("brew"));
  for (const auto* backend : {"", "brew", "snap"}) {
    auto none = f.vendaro->ListAddons(bg(), "org.example.Tool", backend);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << backend;
  }
  auto addons = f.vendaro->ListAddons(bg(), "org.example.Tool", "flatpak");
  ASSERT_TRUE(addons && addons->has_value());
  EXPECT_EQ((**addons)[0].ID, "org.example.Tool.Plugin");
}

}  // namespace
}  // namespace vendaro::service
