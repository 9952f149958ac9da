/*
 * Drives the user daemon's service end to end over a private test bus. The fixture starts the bus
 * and opens a separate caller connection. It builds the real facade and operation table over a
 * fake flatpak backend holding one installed app, and starts a server. Each test then calls
 * members by name and checks answers, error names and texts, signals, introspection, name
 * ownership, and concurrent settings changes.
 */
#include "internal/adapter/dbus/user/server.hpp"

#include <gmock/gmock.h>

#include <thread>

#include "internal/adapter/dbus/facade_members.hpp"
#include "internal/core/service/operations.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/bus/errors.hpp"
#include "internal/platform/bus/introspect.hpp"
#include "internal/testkit/testkit.hpp"
#include "tests/harness/test_bus.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::dbus::user {
namespace {

namespace bus = platform::bus;
using platform::Context;
using platform::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The user daemon's service on a private bus standing in for the session bus, over the real
// facade and operation table with fake backends.
class UserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tb = tests::TestBus::Start();
    ASSERT_TRUE(tb) << tb.error().What();
    bus_ = std::move(*tb);
    auto caller = bus_->Connect();
    ASSERT_TRUE(caller) << caller.error().What();
    caller_ = *caller;

    emitter_ = NewEmitter(kObjectPath, kInterface);
    auto ops = service::NewOperations(emitter_, log_.logger());
    facade_ = service::NewVendaro("user", ops, std::make_shared<testkit::FakePriorityProvider>(),
                                  std::make_shared<testkit::FakeSettingsStore>(), log_.logger(),
                                  api::DefaultDaemonSettings());
    // The batch-capable fake reports org.example.App as installed, which the ListInstalled,
    // Install and Uninstall calls below rely on.
    flatpak_ = testkit::NewFake<testkit::WithBatch>("flatpak");
    flatpak_->SetInstalled({testkit::InstalledEntry("flatpak", "org.example.App")});
    facade_->Register("flatpak", flatpak_);
    // The connector lambda opens a fresh connection to the test bus in place of the session bus; a
    // second server built this way gets its own connection.
    server_ = NewServerOnBus();
    ASSERT_TRUE(server_->Start());
  }

  std::shared_ptr<Server> NewServerOnBus() {
    return std::make_shared<Server>(log_.logger(), facade_, emitter_,
                                    [this] { return bus_->Connect(); });
  }

  Result<bus::Variant> Call(const std::string& member, std::vector<std::string> args = {},
                            const std::string& interface = kInterface) {
    std::vector<bus::Variant> items;
    // Every argument goes out as a string; with no arguments an empty variant is sent instead of
    // an empty tuple.
    for (const auto& a : args) items.push_back(bus::Variant::String(a));
    return caller_->Call(Context::Background(), kBusName, kObjectPath, interface, member,
                         items.empty() ? bus::Variant() : bus::Variant::Tuple(items));
  }
  std::string Text(const std::string& member, std::vector<std::string> args = {}) {
    auto r = Call(member, std::move(args));
    EXPECT_TRUE(r) << member << ": " << r.error().What();
    // Text gives the answer's first item as a string, "<not a text>" when that item is not a
    // string, and "" when the call failed, a failure the EXPECT above has already recorded.
    return r ? r->At(0).AsString().value_or("<not a text>") : "";
  }

  platform::CapturingLogger log_;
  std::unique_ptr<tests::TestBus> bus_;
  std::shared_ptr<bus::Connection> caller_;
  std::shared_ptr<Emitter> emitter_;
  std::shared_ptr<service::Vendaro> facade_;
  std::shared_ptr<testkit::Fake<testkit::WithBatch>> flatpak_;
  std::shared_ptr<Server> server_;
};

TEST_F(UserServerTest, MembersAnswerWithoutAuthorization) {
  EXPECT_EQ(Text("Ping"), "pong");
  // GetRecipe ignores its argument, so even an empty id yields "{}".
  EXPECT_EQ(Text("GetRecipe", {""}), "{}");
  EXPECT_EQ(Text("GetRecipe", {"org.example.App"}), "{}");
  const std::string installed = Text("ListInstalled");
  EXPECT_THAT(installed, HasSubstr("\"id\":\"org.example.App\""));
  // ListLibrary must give the exact text ListInstalled gave.
  EXPECT_EQ(Text("ListLibrary"), installed);
  EXPECT_EQ(Text("ListEntryDuplicates"), "null");
  EXPECT_EQ(Text("ListActiveOperations"), "[]");
  EXPECT_FALSE(log_.Find({"vendaro-user online", "service=io.velmora.Vendaro.User"}).empty());

  // No polkit on this bus: a changing member runs at once for any caller.
  const std::string id = Text("Install", {"org.example.App", "flatpak"});
  // Install answers with an operation id; only its length of 36 characters is checked.
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(Text("InstallBatch", {"[\"org.example.App\"]", "flatpak"}).size(), 36u);

  // Failures are the error text under the one error name.
  auto missing = Call("ListRepositories", {"nosuch"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(bus::ErrorNameOf(missing.error()), "org.freedesktop.DBus.Error.Failed");
  auto versions = Call("ListAppImageVersions", {"app"});
  ASSERT_FALSE(versions);
  // SetUp registers no "appimage" backend, so both AppImage members fail with the
  // backend-unavailable text passed through unchanged.
  EXPECT_EQ(versions.error().What(), R"(backend unavailable: "appimage")");
  auto rollback = Call("RollbackAppImage", {"app", "1.0"});
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().What(), R"(backend unavailable: "appimage")");
  auto bad = Call("UninstallBatch", {"{", "flatpak"});
  ASSERT_FALSE(bad);
  // "{" does not decode as a JSON list, so the batch fails while decoding its ids.
  EXPECT_THAT(bad.error().What(), HasSubstr("decode app ids: "));
}

TEST_F(UserServerTest, AppImageVersionsComeFromTheVersionedBackend) {
  auto appimage = testkit::NewFake<testkit::WithVersions>("appimage");
  api::AppImageVersion v;
  v.Name = "krita";
  v.Version = "5.2";
  appimage->SetVersions({v});
  // Registering a versioned fake on the running facade is enough; the already exported members
  // reach it without a restart.
  facade_->Register("appimage", appimage);
  EXPECT_THAT(Text("ListAppImageVersions", {"krita"}),
              HasSubstr("\"name\":\"krita\",\"version\":\"5.2\""));
  ASSERT_TRUE(Call("RollbackAppImage", {"krita", "5.1"}));
  // The fake's last recorded call must carry the name and target version exactly as sent over the
  // bus.
  EXPECT_THAT(appimage->Calls().back().args, ElementsAre("krita", "5.1"));
}

TEST_F(UserServerTest, OperationSignalsComeFromTheUserObject) {
  std::mutex mu;
  std::vector<std::string> seen;
  // The match is limited to the user name, path and interface, and the handler runs on another
  // thread, hence the mutex around seen.
  auto sub = caller_->Subscribe({.sender = kBusName, .path = kObjectPath, .interface = kInterface},
                                [&](const bus::Signal& s) {
                                  std::lock_guard lock(mu);
                                  seen.push_back(s.member + " " + s.body.Print());
                                });
  ASSERT_TRUE(sub);
  // Our match rule is in place once a later call on the same connection came back.
  ASSERT_TRUE(caller_->Call(Context::Background(), bus::kBusName, bus::kBusPath, bus::kBusInterface,
                            "GetId", bus::Variant(), "(s)"));
  const std::string id = Text("Uninstall", {"org.example.App", "flatpak"});
  // WaitFor polls until some signal arrives; the check then demands exactly one,
  // OperationCompleted for the returned id, with success true and an empty message.
  ASSERT_TRUE(tests::WaitFor([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ElementsAre("OperationCompleted ('" + id + "', true, '')"));
}

TEST_F(UserServerTest, IntrospectionShowsOnlyTheStandardInterfaces) {
  // Introspect is asked on the standard introspectable interface, not on kInterface.
  auto xml = Call("Introspect", {}, std::string(bus::kIntrospectableInterface));
  ASSERT_TRUE(xml) << xml.error().What();
  EXPECT_EQ(xml->At(0).AsString(), bus::IntrospectXml(kObjectPath));
  // The XML must equal the one built from the path alone, and it must not name the user interface.
  EXPECT_THAT(*xml->At(0).AsString(), ::testing::Not(HasSubstr(kInterface)));
}

TEST_F(UserServerTest, ASecondServerFindsTheNameTakenAndStopReleasesIt) {
  auto second = NewServerOnBus();
  auto st = second->Start();
  // The second server's own connection exports the object, fails to take the name and withdraws
  // its export; the first server keeps answering.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "bus name \"io.velmora.Vendaro.User\" already taken");
  EXPECT_EQ(Text("Ping"), "pong") << "the first is not disturbed";

  ASSERT_TRUE(server_->Stop());
  EXPECT_TRUE(bus_->WaitForNameGone(kBusName));
  // A server with a null logger and emitter that never started stops without error.
  EXPECT_TRUE(Server(nullptr, facade_, nullptr).Stop()) << "never started";

  auto unreachable = std::make_shared<Server>(
      log_.logger(), facade_, emitter_,
      []() -> Result<std::shared_ptr<bus::Connection>> { return platform::Fail("no bus"); });
  // A connector failure comes back wrapped with the session-bus prefix.
  EXPECT_EQ(unreachable->Start().error().What(), "connecting to session bus: no bus");
}

// Partial settings changes over the bus, each merged onto the live settings: a change that
// arrives while another is saving keeps what the other one changed, in the file and live.
TEST_F(UserServerTest, ConcurrentPartialSettingsChangesAreNeverLost) {
  auto store = std::make_shared<testkit::FakeSettingsStore>();
  // A separate facade with no emitter or priority provider, over its own fake store, so every save
  // counted here comes from this test.
  auto facade = service::NewVendaro("user", service::NewOperations(nullptr, log_.logger()), nullptr,
                                    store, log_.logger(), api::DefaultDaemonSettings());
  testkit::Gate first_save, arrivals;
  arrivals.Open();  // only counts the calls that reach a changing member
  std::atomic<int> saves = 0;
  // Only the first save passes through first_save, which is still closed, so that save is held
  // until first_save is opened below.
  store->OnSave([&] {
    if (++saves == 1) first_save.Pass();
  });
  auto server = bus_->Connect();
  ASSERT_TRUE(server) << server.error().What();
  // The facade is exported on a second test-bus connection under an authorizer that approves every
  // call and counts it in arrivals; calls go to that connection's unique name because no
  // well-known name is taken.
  auto exported = (*server)->Export(
      kObjectPath, {kInterface, FacadeMembers(facade, [&](const Context&, const std::string&) {
                      arrivals.Pass();
                      return platform::Ok();
                    })});
  ASSERT_TRUE(exported) << exported.error().What();
  auto set = [&](const std::string& json) {
    auto r = caller_->Call(Context::Background(), (*server)->UniqueName(), kObjectPath, kInterface,
                           "SetDaemonSettings", bus::Variant::Tuple({bus::Variant::String(json)}));
    EXPECT_TRUE(r) << json << ": " << r.error().What();
  };

  std::thread first([&] { set(R"({"updates":{"auto":true}})"); });
  // The first change is now held inside its save.
  ASSERT_TRUE(first_save.WaitArrivals(1));
  std::thread second(
      [&] { set(R"({"os":{"auto":true},"backend":{"nix":{"allow_unfree":true}}})"); });
  ASSERT_TRUE(arrivals.WaitArrivals(2));  // the second change is in its member now
  // Releasing the first save lets both changes finish; the second must be merged onto settings
  // that already hold the first.
  first_save.Open();
  first.join();
  second.join();

  auto live = *facade->GetDaemonSettings(Context::Background());
  EXPECT_TRUE(live.Updates.Auto);
  EXPECT_TRUE(live.OS.Auto);
  EXPECT_TRUE(live.Backend.Nix.AllowUnfree);
  auto saved = store->Saved();
  ASSERT_EQ(saved.size(), 2u);
  // Two saves: the first change, then the second merged onto it, so the later file holds both
  // updates.auto and os.auto.
  EXPECT_TRUE(saved[1].second.Updates.Auto) << "the file keeps the first change";
  EXPECT_TRUE(saved[1].second.OS.Auto);

  // A body that does not decode changes nothing.
  auto bad = caller_->Call(Context::Background(), (*server)->UniqueName(), kObjectPath, kInterface,
                           "SetDaemonSettings", bus::Variant::Tuple({bus::Variant::String("{")}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), HasSubstr("unmarshal daemon settings: "));
  // The failed decode adds no save, so the count stays at two.
  EXPECT_EQ(store->Saved().size(), 2u);
}

}  // namespace
}  // namespace vendaro::dbus::user
