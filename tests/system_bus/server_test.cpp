/*
 * Drives the system bus service over a test bus, calling its members as an unprivileged caller
 * (Nobody) and as root_, and checking reply text, error names, stored settings and server logs.
 * Each test builds a Target with Main or OS and reads the answer with Text, JsonOf or Call.
 * Checks() staying at zero is how a test shows that no authorization was asked for. Later tests
 * start a second server, watch signals from another connection, and stop and restart the server to
 * see the name freed and the new owner answer at once.
 */
#include <gio/gio.h>

#include <mutex>

#include "internal/platform/bus/introspect.hpp"
#include "tests/harness/wait.hpp"
#include "tests/system_bus/fixture.hpp"

namespace vendaro::tests {
namespace {

namespace bus = platform::bus;

// Ping on both objects, Introspect on both paths and the standard Peer Ping must all succeed for
// Nobody without a single authorization check.
TEST_F(SystemBusTest, PingAndIntrospectionNeedNoAuthorization) {
  auto nobody = Nobody();
  EXPECT_EQ(Text(*nobody, Main("Ping")), "pong");
  EXPECT_EQ(Text(*nobody, OS("Ping")), "pong");
  for (const char* path : {kSystemPath, kOSPath}) {
    std::string xml =
        Text(*nobody, {kSystemName, path, "org.freedesktop.DBus.Introspectable", "Introspect"});
    // The served XML must equal what IntrospectXml builds for that same path.
    EXPECT_EQ(xml, bus::IntrospectXml(path));
    // The root node carries the requested path as its name, so each object describes only itself.
    EXPECT_NE(xml.find(std::string("<node name=\"") + path + "\">"), std::string::npos);
    EXPECT_EQ(xml.find("io.velmora"), std::string::npos) << "own interface described";
    // No child node named System may be listed, even under the main object's path.
    EXPECT_EQ(xml.find("<node name=\"System\""), std::string::npos);
  }
  EXPECT_TRUE(Call(*nobody, {kSystemName, kSystemPath, "org.freedesktop.DBus.Peer", "Ping"}).ok);
  EXPECT_EQ(Checks(), 0);
}

// Each case is wrong in a way the bus library can see on its own, and each must get its standard
// error name, never Failed. The cases are an unknown member, a wrong signature (Install with s
// alone, Search with u), a member asked on an interface that lacks it, and an unknown path.
TEST_F(SystemBusTest, BadCallsGetTheStandardErrorsNeverFailed) {
  struct Case {
    Target target;
    std::string sig;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Main("NoSuchMember"), "", Json::array(), "org.freedesktop.DBus.Error.UnknownMethod"},
      {Main("Install"), "s", Json::array({"org.example.App"}),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {Main("Search"), "u", Json::array({7}), "org.freedesktop.DBus.Error.InvalidArgs"},
      {Main("Upgrade"), "", Json::array(), "org.freedesktop.DBus.Error.UnknownMethod"},
      {{kSystemName, kSystemPath, kOSInterface, "Upgrade"},
       "",
       Json::array(),
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {{kSystemName, "/io/velmora/Vendaro/Nowhere", kSystemInterface, "Ping"},
       "",
       Json::array(),
       "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  auto nobody = Nobody();
  for (const auto& c : cases) {
    // The signature and arguments come from the case, so a wrong signature reaches the library as
    // sent.
    BusReply r = Call(*nobody, c.target, c.sig, c.args);
    EXPECT_FALSE(r.ok) << c.target.member;
    EXPECT_EQ(r.error_name, c.error)
        << c.target.path << " " << c.target.member << ": " << r.message;
  }
  EXPECT_EQ(Checks(), 0);  // refused by the library before any authorization
}

// Read members answer JSON text even for Nobody. An empty list comes back as [], and
// ListEntryDuplicates with nothing to report comes back as null.
TEST_F(SystemBusTest, ReadMembersAnswerJSON) {
  auto nobody = Nobody();
  EXPECT_EQ(Text(*nobody, Main("ListActiveOperations")), "[]");
  EXPECT_EQ(Text(*nobody, Main("ListCategories")), "[]");
  EXPECT_EQ(Text(*nobody, Main("ListEntryDuplicates")), "null");

  Json backends = JsonOf(*nobody, Main("ListBackends"));
  // The first backend is expected to be flatpak and reported as available.
  ASSERT_EQ(backends.size(), 2u) << backends;
  EXPECT_EQ(backends[0]["backend"], "flatpak") << backends;
  EXPECT_EQ(backends[0]["available"], true);

  Json hits = JsonOf(*nobody, Main("Search"), "s", Json::array({"example"}));
  ASSERT_TRUE(hits.is_array() && !hits.empty()) << hits;
  EXPECT_EQ(hits[0]["id"], "org.example.App");
  EXPECT_EQ(hits[0]["installed"], false);

  Json installed = JsonOf(*nobody, Main("ListInstalled"));
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0]["id"], "org.example.Installed");
  EXPECT_EQ(installed[0]["scope"], "system");

  Json repos = JsonOf(*nobody, Main("ListRepositories"), "s", Json::array({"flatpak"}));
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["name"], "flathub");

  Json details =
      JsonOf(*nobody, Main("GetDetails"), "ss", Json::array({"org.example.App", "flatpak"}));
  EXPECT_EQ(details["id"], "org.example.App");

  Json settings = JsonOf(*nobody, Main("GetDaemonSettings"));
  for (const char* key : {"poller", "updates", "os", "backend", "sources", "vendaromap"}) {
    EXPECT_TRUE(settings.contains(key)) << key;
  }
  Json priority = JsonOf(*nobody, Main("GetPriority"));
  EXPECT_TRUE(priority.contains("allow_user_override"));
  EXPECT_TRUE(priority.contains("has_user_file"));

  Json updates = JsonOf(*nobody, Main("CheckUpdates"));
  // CheckUpdates may give null or a list, so only the shape is checked.
  EXPECT_TRUE(updates.is_null() || updates.is_array()) << updates;

  Json status = JsonOf(*nobody, OS("Status"));
  EXPECT_EQ(status["booted"]["image"], "org/image:stable") << status;

  // A failure is the error alone, with its full text.
  BusReply missing = Call(*nobody, Main("ListRepositories"), "s", Json::array({"nosuch"}));
  // A failing read answers with Failed and a non-empty message.
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error_name, "org.freedesktop.DBus.Error.Failed");
  EXPECT_FALSE(missing.message.empty());
  // No value travels beside the error, so a caller never gets a partial result.
  EXPECT_TRUE(missing.values.empty());
}

// Settings writes merge onto what is stored, and a failing write saves nothing. Step 1 sets
// updates.cron. Step 2 sets sources.disabled, and its unknown key changes nothing. Step 3 clears
// disabled to null while notify stays as it was. Step 5 fails as a whole, so its valid cron is
// dropped too. Step 6 fails because updates is a list, and step 7 is not JSON.
TEST_F(SystemBusTest, SetDaemonSettingsMergesOntoTheCurrentSettings) {
  // Each step: the argument, and the settings expected afterwards as a change of the
  // previous ones (or an error, with nothing saved).
  struct Step {
    std::string argument;
    std::function<void(Json&)> change;  // null: the call fails
  };
  const std::vector<Step> steps = {
      {R"({"updates":{"cron":"0 3 * * *"}})", [](Json& s) { s["updates"]["cron"] = "0 3 * * *"; }},
      {R"({"sources":{"disabled":["snap"]},"unknown":1})",
       [](Json& s) { s["sources"]["disabled"] = Json::array({"snap"}); }},
      {R"({"sources":{"disabled":null},"poller":{"notify":null}})",
       [](Json& s) { s["sources"]["disabled"] = nullptr; }},  // cleared
      {R"({"poller":{"interval":"1h"}})", [](Json& s) { s["poller"]["interval"] = "1h"; }},
      {R"({"poller":{"notify":"yes"},"updates":{"cron":"5 4 * * *"}})", nullptr},
      {R"({"updates":[]})", nullptr},
      {R"(not json)", nullptr},
  };
  // The start is whatever root_ reads now, so the test does not rely on defaults.
  Json expected = JsonOf(*root_, Main("GetDaemonSettings"));
  for (const auto& step : steps) {
    BusReply r = Call(*root_, Main("SetDaemonSettings"), "s", Json::array({step.argument}));
    if (step.change) {
      EXPECT_TRUE(r.ok) << step.argument << ": " << r.message;
      step.change(expected);
    } else {
      EXPECT_FALSE(r.ok) << step.argument;
      EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.Failed");
      // Every refused write reports the same decoding prefix.
      EXPECT_TRUE(r.message.starts_with("unmarshal daemon settings: ")) << r.message;
    }
    // The settings are compared after every step, failures included, so a partial save on a failed
    // call would show here.
    EXPECT_EQ(JsonOf(*root_, Main("GetDaemonSettings")), expected) << step.argument;
  }
}

TEST_F(SystemBusTest, TheGitHubTokenOnlySetsItsFlagAndIsNeverLogged) {
  const std::string token = "ghp_0123456789abcdef";
  // Reads backend.appimage.has_github_token, taking false when the key is absent.
  auto has_token = [&] {
    return JsonOf(*root_, Main("GetDaemonSettings"))["backend"]["appimage"].value(
        "has_github_token", false);
  };
  // The token is sent with a leading blank and a trailing newline and must still count as set.
  ASSERT_TRUE(
      Call(*root_, Main("SetAppImageGitHubToken"), "s", Json::array({" " + token + "\n"})).ok);
  EXPECT_TRUE(has_token());
  // The flag follows the stored secret, whatever a settings change says.
  ASSERT_TRUE(Call(*root_, Main("SetDaemonSettings"), "s",
                   Json::array({R"({"backend":{"appimage":{"has_github_token":false}}})"}))
                  .ok);
  // The settings write just sent has_github_token false, yet the flag stays true.
  EXPECT_TRUE(has_token());
  // An argument of blanks alone clears the stored token, so the flag turns false.
  ASSERT_TRUE(Call(*root_, Main("SetAppImageGitHubToken"), "s", Json::array({"  "})).ok);
  EXPECT_FALSE(has_token());
  // The token text must appear nowhere in the server's log.
  EXPECT_EQ(ReadFileText(server_->LogPath()).find(token), std::string::npos);
}

// Unlike SetDaemonSettings, a second SetPriority replaces every rule. allow_user_override falls
// back to false, and the app rule from the first call is gone.
TEST_F(SystemBusTest, SetPriorityReplacesTheRulesWhole) {
  ASSERT_TRUE(Call(*root_, Main("SetPriority"), "s",
                   Json::array({R"({"allow_user_override":true,"default":{"order":["flatpak"]},)"
                                R"("app":{"org.example.App":{"order":["snap"]}}})"}))
                  .ok);
  ASSERT_TRUE(
      Call(*root_, Main("SetPriority"), "s", Json::array({R"({"default":{"order":["nix"]}})"})).ok);
  Json rules = JsonOf(*root_, Main("GetPriority"));
  EXPECT_EQ(rules["allow_user_override"], false);
  EXPECT_EQ(rules["default"]["order"], Json::array({"nix"}));
  // Null and empty both count as having no rules.
  EXPECT_TRUE(rules["category"].is_null() || rules["category"].empty()) << rules;
  EXPECT_TRUE(rules["app"].is_null() || rules["app"].empty()) << rules;
}

// For members that need authorization, Nobody gets permission denied even with undecodable
// arguments, so authorization comes before decoding. Root then gets the decoding error under each
// member's own prefix.
TEST_F(SystemBusTest, DecodingFailuresComeAfterAuthorizationWithTheirPrefix) {
  struct Case {
    std::string member;
    std::string sig;
    Json args;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"InstallBatch", "ss", Json::array({R"({"a":1})", "flatpak"}), "decode app ids: "},
      {"UninstallBatch", "ss", Json::array({"[1]", ""}), "decode app ids: "},
      {"AcceptNixLicense", "s", Json::array({"{}"}), "unmarshal packages: "},
      {"SetPriority", "s", Json::array({R"({"default":{"order":"nix"}})"}), "unmarshal priority: "},
  };
  auto nobody = Nobody();
  for (const auto& c : cases) {
    BusReply refused = Call(*nobody, Main(c.member), c.sig, c.args);
    EXPECT_EQ(refused.message, "permission denied") << c.member;
    BusReply r = Call(*root_, Main(c.member), c.sig, c.args);
    EXPECT_FALSE(r.ok) << c.member;
    EXPECT_TRUE(r.message.starts_with(c.prefix)) << c.member << ": " << r.message;
  }
}

// A JSON argument of well under a megabyte whose lists each stay short but together hold
// hundreds of thousands of elements: refused by its bound before any tree is built, for every
// member that takes JSON, and nothing changes.
TEST_F(SystemBusTest, EveryJSONArgumentIsBoundedInTotal) {
  // Each list is 120001 characters and holds 60000 zeros. lists joins five of them, 600011
  // characters and 300000 numbers in all.
  std::string list = "[0";
  for (int i = 1; i < 60000; ++i) list += ",0";
  list += "]";
  const std::string lists = "[" + list + "," + list + "," + list + "," + list + "," + list + "]";
  const std::string in_object = R"({"provider":"github","x":)" + lists + "}";
  // The general parser accepts lists, so each refusal comes from the members' total bound, not
  // from syntax.
  ASSERT_TRUE(platform::ParseJson(lists));
  struct Case {
    std::string member, sig;
    Json args;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"InstallBatch", "ss", Json::array({lists, "flatpak"}), "decode app ids: "},
      {"UninstallBatch", "ss", Json::array({lists, "flatpak"}), "decode app ids: "},
      {"ApplyUpdateBatch", "ss", Json::array({lists, "flatpak"}), "decode app ids: "},
      {"AcceptNixLicense", "s", Json::array({lists}), "unmarshal packages: "},
      {"SetDaemonSettings", "s", Json::array({in_object}), "unmarshal daemon settings: "},
      {"SetPriority", "s", Json::array({in_object}), "unmarshal priority: "},
      {"SetAppImageUpdateSource", "ss", Json::array({"tool", in_object}),
       "unmarshal update config: "},
  };
  // Both are read first to prove afterwards that no refused call saved anything.
  const std::string settings = Text(*root_, Main("GetDaemonSettings"));
  const std::string priority = Text(*root_, Main("GetPriority"));
  for (const auto& c : cases) {
    BusReply r = Call(*root_, Main(c.member), c.sig, c.args);
    EXPECT_FALSE(r.ok) << c.member;
    // The message must match exactly: the member's prefix followed by json: too many items.
    EXPECT_EQ(r.message, c.prefix + "json: too many items") << c.member;
  }
  EXPECT_EQ(Text(*root_, Main("GetDaemonSettings")), settings);
  EXPECT_EQ(Text(*root_, Main("GetPriority")), priority);
  // None of the batch members started an operation.
  EXPECT_EQ(Text(*root_, Main("ListActiveOperations")), "[]");
}

TEST_F(SystemBusTest, OperationSignalsReachASecondClient) {
  auto watcher = bus_->Connect();
  ASSERT_TRUE(watcher);
  // GetNameOwner must succeed on the watcher's own connection before it subscribes.
  auto owner = (*watcher)->Call(platform::Context::Background(), bus::kBusName, bus::kBusPath,
                                bus::kBusInterface, "GetNameOwner",
                                bus::Variant::Tuple({bus::Variant::String(kSystemName)}), "(s)");
  ASSERT_TRUE(owner);
  std::mutex mu;
  std::vector<std::string> seen;
  // Only signals sent by the service name, from the main path and interface, are delivered.
  ASSERT_TRUE((*watcher)->Subscribe(
      {.sender = kSystemName, .path = kSystemPath, .interface = kSystemInterface},
      [&](const bus::Signal& s) {
        std::lock_guard lock(mu);
        // The callback runs on the bus thread, hence the lock. Each signal is kept as its member
        // and printed body, e.g. OperationCompleted ('<id>', true, '').
        seen.push_back(s.member + " " + s.body.Print());
      }));
  // The subscription's match rule is in place once a later call came back.
  ASSERT_TRUE((*watcher)->Call(platform::Context::Background(), bus::kBusName, bus::kBusPath,
                               bus::kBusInterface, "GetId", bus::Variant()));

  // Install returns the operation id that both signals must carry.
  std::string id = Text(*root_, Main("Install"), "ss", Json::array({"org.example.App", "flatpak"}));
  ASSERT_EQ(id.size(), 36u) << id;
  std::vector<std::string> want = {
      "OperationProgress ('" + id + "', 0.5, 'installing org.example.App')",
      "OperationCompleted ('" + id + "', true, '')",
  };
  // The test waits for two signals, then compares exactly, so a third early signal or a wrong
  // order fails.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 2;
  }));
  // The lock is held while comparing, since the callback may still append.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
}

TEST_F(SystemBusTest, ASecondDaemonFindsTheNameTaken) {
  // The second server runs on the same bus with a log of its own.
  auto second = SpawnSystemServer(*bus_, "second.log");
  ASSERT_TRUE(second);
  auto status = (*second)->Wait(kProcessBound);
  ASSERT_TRUE(status);
  // It must exit with status 1.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  std::string log = ReadFileText((*second)->LogPath());
  // The log writes the name inside a quoted value, hence the escaped quotes.
  EXPECT_NE(log.find(R"(bus name \"io.velmora.Vendaro.System\" already taken)"), std::string::npos)
      << log;
  EXPECT_EQ(Text(*root_, Main("Ping")), "pong");  // the first one still serves
}

}  // namespace
}  // namespace vendaro::tests

namespace vendaro::tests {
namespace {

namespace bus = platform::bus;

// Filled by the reply callback on the bus loop thread and read by the test thread. error_name
// stays unset until a reply or error arrives.
struct FirstAnswer {
  std::mutex mu;
  std::optional<std::string> error_name;  // "" on success
};

// Calls Introspect the moment the name gets an owner, from the loop thread itself.
void CallOnNameOwner(GDBusConnection* conn, FirstAnswer* answer) {
  // The call is asynchronous, so it can be sent from inside a signal handler without blocking the
  // loop. A timeout of -1 means the default timeout.
  g_dbus_connection_call(
      conn, kSystemName, kSystemPath, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* a = static_cast<FirstAnswer*>(data);
        GError* err = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        std::lock_guard lock(a->mu);
        if (v != nullptr) {
          a->error_name = "";
          g_variant_unref(v);
        } else {
          // A remote error name when the service answered with an error, otherwise null, and then
          // the local message is used.
          gchar* name = g_dbus_error_get_remote_error(err);
          a->error_name = name != nullptr ? name : err->message;
          g_free(name);
          g_error_free(err);
        }
      },
      answer);
}

// Stop ends the server with status 0, frees the name, and leaves the OS interface logged online
// before the service. A watcher then calls Introspect the moment a restarted server owns the name.
// That first call must succeed, which holds only if the objects answer as soon as the name is
// taken.
TEST_F(SystemBusTest, StopReleasesTheNameAndARestartAnswersItsFirstCaller) {
  server_->Stop();
  auto status = server_->Wait(kProcessBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(bus_->WaitForNameGone(kSystemName));
  std::string log = ReadFileText(server_->LogPath());
  auto os_online = log.find("vendaro-system OS interface online");
  auto online = log.find("msg=\"vendaro-system online\"");
  ASSERT_NE(os_online, std::string::npos) << log;
  ASSERT_NE(online, std::string::npos) << log;
  // The OS interface's online record must come before the main one.
  EXPECT_LT(os_online, online);

  auto watcher = bus_->Connect();
  ASSERT_TRUE(watcher);
  FirstAnswer answer;
  GDBusConnection* raw = (*watcher)->Raw();
  ASSERT_TRUE((*watcher)->Subscribe(
      {.sender = std::string(bus::kBusName), .member = "NameOwnerChanged", .arg0 = kSystemName},
      [raw, &answer](const bus::Signal& s) {
        // The NameOwnerChanged body is (name, old owner, new owner). A non-empty third field means
        // the name has just gained an owner.
        if (!s.body.At(2).AsString().value_or("").empty()) CallOnNameOwner(raw, &answer);
      }));
  // This round trip to the bus makes sure the match rule is in place before the restart.
  ASSERT_TRUE((*watcher)->Call(platform::Context::Background(), bus::kBusName, bus::kBusPath,
                               bus::kBusInterface, "GetId", bus::Variant()));
  auto restarted = StartSystemServer(*bus_);
  ASSERT_TRUE(restarted) << restarted.error().What();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(answer.mu);
    return answer.error_name.has_value();
  }));
  std::lock_guard lock(answer.mu);
  // An empty string marks success; any other value is the error name or message.
  EXPECT_EQ(*answer.error_name, "");
}

}  // namespace
}  // namespace vendaro::tests
