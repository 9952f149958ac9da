/*
 * Tests the client against a fake daemon on a private test bus. It covers error wrapping per
 * operation, decode failures, the JSON text of arguments and results, availability checks, the OS
 * client's labels, and ordered delivery of operation signals. Ops pairs one operation per main
 * member with the labels its failures should carry, so the error tests loop over every member at
 * once. The fixture starts a bus and a connection for each test, and fake daemons are built on
 * that bus.
 */
#include "pkg/vendaroapi/client/client.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>

#include "internal/platform/bus/errors.hpp"
#include "pkg/vendaroapi/client/fake_daemon_test.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::api::client {
namespace {

namespace bus = platform::bus;
using platform::Context;
using platform::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One request operation driven with fixed arguments; its error text, or "" on success.
struct Op {
  // This is also the member name the fake daemon records. The failure test builds the expected
  // daemon text "refused <name>" from it.
  const char* name;
  // Results are dropped so that operations of every return type share one signature.
  std::function<platform::Status(Client&)> run;
  const char* call_failure;    // the wrapping of a failed call; "" for the raw operations
  const char* decode_failure;  // the wrapping of an undecodable reply; "" without JSON result
};

// Keeps only success or the error, so typed results fit Op::run.
template <class T>
platform::Status Drop(const Result<T>& r) {
  if (!r) return platform::Fail(r.error());
  return platform::Ok();
}

// The test checks the count against MainMembers(), so a member without an entry fails the suite.
// Batch entries use the member name as their label, for example "InstallBatch", unlike the
// lowercase phrases of the others.
std::vector<Op> Ops() {
  // Copied into each lambda by [=], so the operations stay usable after Ops returns.
  const auto ctx = Context::Background();
  // Also captured by value, so the lambdas never refer to this function's locals.
  const std::vector<std::string> ids = {"a", "b"};
  return {
      {"Search", [=](Client& c) { return Drop(c.Search(ctx, "q")); }, "search", "search"},
      {"SearchByCategory", [=](Client& c) { return Drop(c.SearchByCategory(ctx, "gui")); },
       "search by category", "search by category"},
      {"GetDetails", [=](Client& c) { return Drop(c.GetDetails(ctx, "id", "nix")); }, "get details",
       "get details"},
      {"ListAddons", [=](Client& c) { return Drop(c.ListAddons(ctx, "id", "flatpak")); },
       "list addons", "list addons"},
      {"Install", [=](Client& c) { return Drop(c.Install(ctx, "id", "")); }, "install", ""},
      {"InstallFlatpakref",
       [=](Client& c) { return Drop(c.InstallFlatpakref(ctx, "[Flatpak Ref]")); },
       "install flatpakref", ""},
      {"Uninstall", [=](Client& c) { return Drop(c.Uninstall(ctx, "id", "")); }, "uninstall", ""},
      {"Reinstall", [=](Client& c) { return Drop(c.Reinstall(ctx, "id", "")); }, "reinstall", ""},
      {"InstallBatch", [=](Client& c) { return Drop(c.InstallBatch(ctx, ids, "nix")); },
       "InstallBatch", ""},
      {"UninstallBatch", [=](Client& c) { return Drop(c.UninstallBatch(ctx, ids, "nix")); },
       "UninstallBatch", ""},
      {"ApplyUpdateBatch", [=](Client& c) { return Drop(c.ApplyUpdateBatch(ctx, ids, "nix")); },
       "ApplyUpdateBatch", ""},
      {"CheckUpdates", [=](Client& c) { return Drop(c.CheckUpdates(ctx)); }, "check updates",
       "check updates"},
      {"ApplyUpdate", [=](Client& c) { return Drop(c.ApplyUpdate(ctx, "id", "")); }, "apply update",
       ""},
      {"ApplyAllUpdates", [=](Client& c) { return Drop(c.ApplyAllUpdates(ctx)); },
       "apply all updates", ""},
      {"ListActiveOperations", [=](Client& c) { return Drop(c.ListActiveOperations(ctx)); },
       "list active operations", "list active operations"},
      {"ListInstalled", [=](Client& c) { return Drop(c.ListInstalled(ctx)); }, "list installed",
       "list installed"},
      {"ListEntryDuplicates", [=](Client& c) { return Drop(c.ListEntryDuplicates(ctx)); },
       "list entry duplicates", "list entry duplicates"},
      {"ListRepositories", [=](Client& c) { return Drop(c.ListRepositories(ctx, "flatpak")); },
       "list repositories", "list repositories"},
      {"AddRepository", [=](Client& c) { return Drop(c.AddRepository(ctx, "flatpak", "n", "u")); },
       "add repository", ""},
      {"RemoveRepository", [=](Client& c) { return Drop(c.RemoveRepository(ctx, "flatpak", "n")); },
       "remove repository", ""},
      {"ListBackends", [=](Client& c) { return Drop(c.ListBackends(ctx)); }, "list backends",
       "list backends"},
      {"ListCategories", [=](Client& c) { return Drop(c.ListCategories(ctx)); }, "list categories",
       "list categories"},
      {"Refresh", [=](Client& c) { return c.Refresh(ctx); }, "", ""},
      {"Clean", [=](Client& c) { return c.Clean(ctx); }, "", ""},
      {"GetPriority", [=](Client& c) { return Drop(c.GetPriority(ctx)); }, "get priority",
       "get priority"},
      {"SetPriority", [=](Client& c) { return c.SetPriority(ctx, api::DefaultPriority()); }, "",
       ""},
      {"ResetPriority", [=](Client& c) { return c.ResetPriority(ctx); }, "", ""},
      {"SetAppImageUpdateSource",
       [=](Client& c) { return c.SetAppImageUpdateSource(ctx, "id", "{}"); }, "", ""},
      {"ClearAppImageUpdateSource",
       [=](Client& c) { return c.ClearAppImageUpdateSource(ctx, "id"); }, "", ""},
      {"ListAppImageVersions", [=](Client& c) { return Drop(c.ListAppImageVersions(ctx, "id")); },
       "list versions", "list versions"},
      {"RollbackAppImage", [=](Client& c) { return c.RollbackAppImage(ctx, "id", "1.0"); }, "", ""},
      {"GetDaemonSettings", [=](Client& c) { return Drop(c.GetDaemonSettings(ctx)); },
       "get daemon settings", "get daemon settings"},
      {"SetDaemonSettings",
       [=](Client& c) { return c.SetDaemonSettings(ctx, api::DefaultDaemonSettings()); }, "", ""},
      {"SetAppImageGitHubToken", [=](Client& c) { return c.SetAppImageGitHubToken(ctx, "t"); }, "",
       ""},
      {"AcceptNixLicense", [=](Client& c) { return c.AcceptNixLicense(ctx, {"hello"}); }, "", ""},
  };
}

class DaemonClientTest : public ::testing::Test {
 protected:
  // A fresh bus for each test, so no fake daemon or subscription carries over. An ASSERT failing
  // here stops the test before its body runs.
  void SetUp() override {
    auto tb = tests::TestBus::Start();
    ASSERT_TRUE(tb) << tb.error().What();
    bus_ = std::move(*tb);
    auto conn = bus_->Connect();
    ASSERT_TRUE(conn) << conn.error().What();
    conn_ = *conn;
  }

  // Defaults to the main object and its members; the OS test passes SystemOSTarget and OSMembers
  // instead.
  std::unique_ptr<FakeDaemon> Daemon(const target& tgt = SystemTarget(),
                                     const std::vector<MemberSig>& members = MainMembers()) {
    return std::make_unique<FakeDaemon>(*bus_, tgt, members);
  }

  // Replies with text to every member that answers a text, true to the boolean ones, and
  // nothing to the others.
  static FakeDaemon::Answer Replying(const std::string& text) {
    return [text](const Received& r) -> Result<bus::Variant> {
      for (const MemberSig& m : MainMembers()) {
        if (r.member != m.name) continue;
        // The reply is chosen by the member's out signature, so "s" members get the text as a
        // one-string tuple, matching text()'s "(s)".
        if (std::string(m.out) == "s") return bus::Variant::Tuple({bus::Variant::String(text)});
        if (std::string(m.out) == "b") return bus::Variant::Tuple({bus::Variant::Bool(true)});
      }
      // An empty Variant for members with neither an "s" nor a "b" output, and for unknown
      // members.
      return bus::Variant();
    };
  }

  // Owns the test bus; conn_ is shared with the clients and fake daemons of the same test.
  std::unique_ptr<tests::TestBus> bus_;
  std::shared_ptr<bus::Connection> conn_;
};

// Every member is refused with "refused <member>". Labelled operations must read "<label>: refused
// <member>" and raw ones the bare text. The recorded calls must then show one call per operation,
// in the order run.
TEST_F(DaemonClientTest, FailedCallsAreWrappedByOperationAndRawOnesPassedOn) {
  auto daemon = Daemon();
  daemon->SetAnswer([](const Received& r) -> Result<bus::Variant> {
    return platform::Fail("refused " + r.member);
  });
  auto client = NewSystemClientOn(conn_);
  const auto ops = Ops();
  // Guards the loop's coverage: an operation missing from Ops would leave a member untested.
  ASSERT_EQ(ops.size(), MainMembers().size()) << "every member has its operation";
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    auto st = op.run(*client);
    ASSERT_FALSE(st);
    const std::string daemon_text = std::string("refused ") + op.name;
    // For example, Install expects "install: refused Install", and Refresh expects "refused
    // Refresh".
    EXPECT_EQ(st.error().What(), *op.call_failure == '\0'
                                     ? daemon_text
                                     : std::string(op.call_failure) + ": " + daemon_text);
  }
  auto calls = daemon->Calls();
  ASSERT_EQ(calls.size(), ops.size());
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(calls[i].member, ops[i].name);

  // An error reply without a text is known by its name.
  daemon->SetAnswer([](const Received&) -> Result<bus::Variant> {
    // A named error with empty text drives CallCause into its fallback to the error name.
    return platform::Fail(bus::NamedError("org.example.Error.Quiet", ""));
  });
  auto quiet = client->Install(Context::Background(), "id", "");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().What(), "install: org.example.Error.Quiet");
}

// Every member answers the truncated JSON text. Operations with a JSON result must fail with
// "<label> unmarshal: ", while the others take the text as their result, or true for booleans, and
// succeed.
TEST_F(DaemonClientTest, RepliesThatDoNotDecodeAreUnmarshalFailures) {
  auto daemon = Daemon();
  daemon->SetAnswer(Replying("{\"broken\""));
  auto client = NewSystemClientOn(conn_);
  for (const Op& op : Ops()) {
    SCOPED_TRACE(op.name);
    auto st = op.run(*client);
    // An empty decode label marks an operation without a JSON result, which must succeed here.
    if (*op.decode_failure == '\0') {
      EXPECT_TRUE(st) << st.error().What();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), StartsWith(std::string(op.decode_failure) + " unmarshal: "));
  }
  // A JSON value of the wrong kind is no list either.
  daemon->SetAnswer(Replying("{}"));
  auto wrong = client->Search(Context::Background(), "q");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().What(), StartsWith("search unmarshal: "));
}

TEST_F(DaemonClientTest, ArgumentsAndResultsCrossAsJsonText) {
  auto daemon = Daemon();
  auto client = NewSystemClientOn(conn_);
  const auto ctx = Context::Background();

  // "null" must decode to an empty list, not a failure.
  daemon->SetAnswer(Replying("null"));
  auto none = client->Search(ctx, "gimp");
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->empty());

  daemon->SetAnswer(Replying(R"([{"id":"org.gimp.GIMP","name":"GIMP","backend":"flatpak"}])"));
  auto hits = client->Search(ctx, "gimp");
  ASSERT_TRUE(hits) << hits.error().What();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ID, "org.gimp.GIMP");
  EXPECT_EQ((*hits)[0].Backend, "flatpak");

  daemon->SetAnswer(Replying("op-1"));
  // An empty id list crosses as "[]", not null, and the backend follows as a second string
  // argument.
  EXPECT_EQ(client->InstallBatch(ctx, {}, "nix").value_or("?"), "op-1");
  // The quote inside the second id must be JSON-escaped in the array text, as calls[3] checks.
  EXPECT_EQ(client->InstallBatch(ctx, {"a", "b\"c"}, "").value_or("?"), "op-1");
  EXPECT_TRUE(client->AcceptNixLicense(ctx, {}));
  EXPECT_EQ(client->AddRepository(ctx, "flatpak", "flathub", "https://x").value_or(false), true);
  auto calls = daemon->Calls();
  // Six calls: two searches, two batches, one license acceptance and one repository addition, so
  // calls[2] is the first batch.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_THAT(calls[2].args, ElementsAre("[]", "nix"));
  EXPECT_THAT(calls[3].args, ElementsAre(R"(["a","b\"c"])", ""));
  EXPECT_THAT(calls[4].args, ElementsAre("[]"));
  // AddRepository sends its three strings as separate arguments, with no JSON.
  EXPECT_THAT(calls[5].args, ElementsAre("flatpak", "flathub", "https://x"));
}

// The daemon merges the settings it receives onto its own: the client sends every member, so
// that switches turned off and texts emptied replace the daemon's values, and never a null
// list, which would clear the disabled sources.
TEST_F(DaemonClientTest, SetDaemonSettingsSendsEveryMember) {
  auto daemon = Daemon();
  daemon->SetAnswer(Replying(""));
  auto client = NewSystemClientOn(conn_);
  api::DaemonSettings scratch;  // built from nothing: all off, empty, no disabled list
  ASSERT_TRUE(client->SetDaemonSettings(Context::Background(), scratch));
  auto calls = daemon->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 1u);
  // The exact text sent: every switch is false, every text is empty, and both list members are []
  // rather than null.
  EXPECT_EQ(calls[0].args[0],
            R"({"poller":{"interval":"","notify":false},"updates":{"auto":false,"cron":""},)"
            R"("os":{"check":false,"auto":false},"backend":{"nix":{"allow_unfree":false,)"
            R"("allow_broken":false,"allow_insecure":false,"accept_license":[],)"
            R"("show_developer_packages":false,"keep_history_days":0},"brew":)"
            R"({"no_auto_update":false,"no_analytics":false,"no_install_cleanup":false},)"
            R"("appimage":{"has_github_token":false}},"sources":{"disabled":[]},)"
            R"("vendaromap":{"url":""}})");
  // What the client sends decodes back to the record it was given.
  auto sent = api::DefaultDaemonSettings();
  // Decodes onto the defaults, so any member missing from the sent text would keep its default and
  // show up in the comparison.
  ASSERT_TRUE(platform::DecodeJson(calls[0].args[0], sent));
  // The sent text decodes its disabled list as present but empty, so scratch gets the same before
  // the two are compared.
  scratch.Sources.Disabled.emplace();
  EXPECT_EQ(platform::EncodeJson(sent), platform::EncodeJson(scratch));
}

TEST_F(DaemonClientTest, ClientsAreBuiltWithoutTheDaemonAndPingIt) {
  auto client = NewSystemClientOn(conn_);
  // No fake daemon owns the name yet, so the ping fails; once one is built, the same client
  // succeeds.
  EXPECT_FALSE(client->IsAvailable()) << "no daemon on the bus";
  auto daemon = Daemon();
  EXPECT_TRUE(client->IsAvailable());

  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus_->Dir() + "/none").c_str(), 1);
  // The system bus address points to a path named none inside the test bus directory. Only
  // connecting fails, and the error carries Connect's prefix.
  auto unreachable = NewSystemClient();
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().What(), StartsWith("connecting to bus: "));
}

TEST_F(DaemonClientTest, OSClientNamesTheMemberInItsFailures) {
  auto daemon = Daemon(SystemOSTarget(), OSMembers());
  auto os = NewSystemOSClientOn(conn_);
  const auto ctx = Context::Background();
  daemon->SetAnswer([](const Received& r) -> Result<bus::Variant> {
    // "[" is unterminated JSON, so CheckUpgrade fails while decoding, not in the call.
    if (r.member == "CheckUpgrade") return bus::Variant::Tuple({bus::Variant::String("[")});
    if (r.member == "Status") {
      return bus::Variant::Tuple({bus::Variant::String(
          R"({"booted":{"image":"org/image:stable","version":"41"},"update_available":true})")});
    }
    return platform::Fail("busy");
  });
  auto status = os->Status(ctx);
  ASSERT_TRUE(status) << status.error().What();
  ASSERT_TRUE(status->Booted);
  EXPECT_EQ(status->Booted->Version, "41");
  EXPECT_TRUE(status->UpdateAvailable);
  // The decode label uses the member name as given, "os CheckUpgrade", unlike the fixed phrases of
  // the text operations.
  EXPECT_THAT(os->CheckUpgrade(ctx).error().What(), StartsWith("os CheckUpgrade unmarshal: "));
  EXPECT_EQ(os->Upgrade(ctx).error().What(), "os upgrade: busy");
  EXPECT_EQ(os->Rollback(ctx).error().What(), "os rollback: busy");
  EXPECT_EQ(os->SwitchChannel(ctx, "beta").error().What(), "os switch channel: busy");
  // The channel crosses as one plain string argument.
  EXPECT_EQ(daemon->Calls().back().args, std::vector<std::string>{"beta"});

  daemon->SetAnswer(
      [](const Received&) -> Result<bus::Variant> { return platform::Fail("no image"); });
  // Status uses the same "os <member>" label for call failures as for decode failures.
  EXPECT_EQ(os->Status(ctx).error().What(), "os Status: no image");
  // The main interface's requests address the OS object, which has none of them.
  auto search = os->Search(ctx, "q");
  ASSERT_FALSE(search);
  EXPECT_THAT(search.error().What(), StartsWith("search: "));
}

TEST_F(DaemonClientTest, OperationSignalsReachTheHandlersInOrder) {
  // Declared before the client, so they outlive its dispatcher's handlers.
  std::mutex mu;
  std::vector<std::string> seen;
  auto daemon = Daemon();
  auto client = NewSystemClientOn(conn_);
  auto record = [&](std::string line) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(line));
  };
  ASSERT_TRUE(client->SubscribeOperations(
      [&](const std::string& id, double p, const std::string& status) {
        record(fmt::format("progress {} {} {}", id, p, status));
      },
      [&](const std::string& id, bool ok, const std::string& err) {
        record(fmt::format("completed {} {} {}", id, ok, err));
      },
      [&](uint32_t n) { record(fmt::format("updates {}", n)); },
      [&](const std::string& id, const api::Backend& backend,
          const std::vector<std::string>& names) {
        record(fmt::format("license {} {} [{}]", id, backend, fmt::join(names, ",")));
      }));
  // Builds string variants to keep the signal tuples short.
  auto S = [](std::string_view s) { return bus::Variant::String(s); };
  const std::string iface = SystemTarget().interfaceName;
  // Two values where three are expected: this signal produces no progress line.
  ASSERT_TRUE(daemon->Emit("OperationProgress", bus::Variant::Tuple({S("op"), S("half")})));
  ASSERT_TRUE(daemon->Emit("OperationProgress",
                           bus::Variant::Tuple({S("op"), bus::Variant::Double(0.5), S("half")})));
  // A string in the progress position still reaches the handler, with progress 0, as the expected
  // lines show.
  ASSERT_TRUE(daemon->Emit("OperationProgress",
                           bus::Variant::Tuple({S("op"), S("not a number"), S("odd")})));
  ASSERT_TRUE(daemon->Emit("UpdatesAvailable", bus::Variant::Tuple({bus::Variant::Uint32(3)})));
  // A name list that is not JSON arrives as an empty list; the JSON array in the next signal
  // arrives as [a,b].
  ASSERT_TRUE(daemon->Emit("LicenseRequired", bus::Variant::Tuple({S("op"), S("nix"), S("nope")})));
  ASSERT_TRUE(
      daemon->Emit("LicenseRequired", bus::Variant::Tuple({S("op"), S("nix"), S(R"(["a","b"])")})));
  // Sent on another interface, so the subscription ignores it, and only the later failed
  // completion is delivered.
  ASSERT_TRUE(daemon->Emit("OperationCompleted",
                           bus::Variant::Tuple({S("op"), bus::Variant::Bool(true), S("")}),
                           iface + ".Other"));
  ASSERT_TRUE(daemon->Emit("OperationCompleted",
                           bus::Variant::Tuple({S("op"), bus::Variant::Bool(false), S("boom")})));
  // Waits for the failed completion, the last line expected; since delivery is in order, every
  // earlier line is in by then.
  ASSERT_TRUE(tests::WaitFor([&] {
    std::lock_guard lock(mu);
    return !seen.empty() && seen.back().starts_with("completed");
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(
        seen, ElementsAre("progress op 0.5 half", "progress op 0 odd", "updates 3",
                          "license op nix []", "license op nix [a,b]", "completed op false boom"));
  }

  // A second subscription is refused, and Close may be called twice without failing; subscribing
  // stays refused after Close.
  auto again = client->SubscribeOperations(nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "already subscribed");
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->Close());
  EXPECT_EQ(client->SubscribeOperations(nullptr, nullptr, nullptr, nullptr).error().What(),
            "already subscribed");
}

TEST_F(DaemonClientTest, SignalsWaitInOrderWhileAHandlerRuns) {
  // The first handler blocks while all 64 signals arrive. All 64 ids must then reach it in order,
  // so the client must keep every waiting signal rather than drop any.
  constexpr size_t kSignals = 64;  // well beyond any small fixed queue
  // Shared with the handlers, which may outlive a failed assertion here.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> seen;
    // Incremented by the separate counter subscription and read from the test thread without
    // taking the mutex.
    std::atomic<size_t> arrived{0};
    void Release() {
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    }
  };
  auto state = std::make_shared<State>();
  auto daemon = Daemon();
  // Counts the signals as they reach the connection, beside the client's own subscription.
  auto counter = conn_->Subscribe({.path = SystemTarget().objectPath},
                                  [state](const bus::Signal&) { ++state->arrived; });
  ASSERT_TRUE(counter);
  auto client = NewSystemClientOn(conn_);
  ASSERT_TRUE(client->SubscribeOperations(
      [state](const std::string& id, double, const std::string&) {
        std::unique_lock lock(state->mu);
        // The predicate rechecks release, so a wakeup before Release keeps waiting.
        state->cv.wait(lock, [&] { return state->release; });  // holds up all later signals
        state->seen.push_back(id);
      },
      nullptr, nullptr, nullptr));
  // Each signal's id is its index as text, so seen can later be compared position by position.
  for (size_t i = 0; i < kSignals; ++i) {
    ASSERT_TRUE(
        daemon->Emit("OperationProgress",
                     bus::Variant::Tuple({bus::Variant::String(std::to_string(i)),
                                          bus::Variant::Double(0), bus::Variant::String("")})));
  }
  // Every signal has reached the connection while the first handler still waits.
  EXPECT_TRUE(tests::WaitFor([&] { return state->arrived.load() == kSignals; }));
  // Frees the first handler; the 63 queued signals then follow in order.
  state->Release();
  ASSERT_TRUE(tests::WaitFor([&] {
    std::lock_guard lock(state->mu);
    return state->seen.size() == kSignals;
  }));
  // Removes the counter subscription before the results are checked. State is shared-owned, so any
  // handler still running keeps valid memory.
  conn_->Unsubscribe(*counter);
  std::lock_guard lock(state->mu);
  // The order check: seen[i] must be the i-th emitted id.
  for (size_t i = 0; i < kSignals; ++i) EXPECT_EQ(state->seen[i], std::to_string(i));
}

}  // namespace
}  // namespace vendaro::api::client
