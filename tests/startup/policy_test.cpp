// The installed system-bus policy (dist/dbus) on a bus as strict as a distribution's system
// bus: root may own io.velmora.Vendaro.System, nobody else may; anyone may call the
// daemon's own interfaces and nothing else of it.
#include <sys/wait.h>

#include <fstream>

#include "tests/harness/wait.hpp"
#include "tests/startup/fixture.hpp"

namespace vendaro::tests {
namespace {

// Method calls and name ownership are denied by default, replies pass only when requested, and
// calls to the bus driver are open. The installed policy is included last so its rules can
// override these defaults; @DIR@ and @POLICY@ are filled in by SetUp.
constexpr char kStrictBus[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <include>@POLICY@</include>
</busconfig>
)";

// Replaces every occurrence, resuming the search after the inserted text so that text is never
// replaced again; for example Replace("a@X@b@X@", "@X@", "/d") gives "a/db/d".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class PolicyTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    // A skip or a fatal ASSERT in the base SetUp only returns from that function, so this check is
    // what stops the strict bus from being started without root.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string dir = bus_->Dir() + "/strict";
    std::filesystem::create_directories(dir);
    // The directory holds the socket, and Send connects as an unprivileged uid that must be able
    // to reach it.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    std::ofstream(dir + "/bus.conf")
        << Replace(Replace(kStrictBus, "@DIR@", dir), "@POLICY@",
                   VENDARO_DIST_DIR "/dbus/io.velmora.Vendaro.System.conf");
    auto bus =
        Child::Start({.argv = {"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork"},
                      .log_path = dir + "/bus.log"});
    ASSERT_TRUE(bus) << bus.error().What();
    strict_bus_ = std::move(*bus);
    address_ = "unix:path=" + dir + "/socket";
    // The socket file appears once the bus listens; a dbus-send before that would fail to connect
    // instead of testing the policy.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir + "/socket"); }));
  }

  // dbus-send as uid on the strict bus: its exit code and output.
  std::pair<int, std::string> Send(uid_t uid, const std::vector<std::string>& call) {
    ChildOptions o;
    // Literal output prints a reply value plainly, so pong can be found as is; the reply timeout
    // bounds each call at five seconds.
    o.argv = {"dbus-send", "--bus=" + address_, "--print-reply=literal", "--reply-timeout=5000"};
    o.argv.insert(o.argv.end(), call.begin(), call.end());
    o.uid = uid;
    o.log_path = bus_->Dir() + "/send-" + std::to_string(++sends_) + ".log";
    auto c = Child::Start(std::move(o));
    if (!c) return {-1, c.error().What()};
    auto status = (*c)->Wait(kProcessBound);
    const std::string out = ReadFileText((*c)->LogPath());
    // The code is -1 when the wait fails or dbus-send did not exit normally, which counts as
    // denied for an allowed case.
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, out};
  }

  std::unique_ptr<Child> strict_bus_;
  std::string address_;
  int sends_ = 0;
};

TEST_F(PolicyTest, RootOwnsTheNameAnyoneCallsTheDaemonsInterfacesOnly) {
  // StartDaemon keeps this caller-given address over the test bus's; without a uid the daemon runs
  // as the test's user, root here, which the policy lets own the name.
  auto daemon = StartDaemon({.env = {{"DBUS_SYSTEM_BUS_ADDRESS", address_}}});
  ASSERT_TRUE(daemon);
  // The daemon is online once this record is logged; WaitForName cannot be used because it probes
  // the permissive test bus, not this one.
  ASSERT_TRUE(WaitForRecord(*daemon, "vendaro-system online")) << ReadFileText(daemon->LogPath());

  const std::string dest = "--dest=io.velmora.Vendaro.System";
  struct Case {
    const char* name;
    std::vector<std::string> call;
    bool allowed;
    const char* output;
  } cases[] = {
      {"main Ping",
       {dest, "/io/velmora/Vendaro/System", "io.velmora.Vendaro.System.Ping"},
       true,
       "pong"},
      {"OS Ping",
       {dest, "/io/velmora/Vendaro/System/OS", "io.velmora.Vendaro.System.OS.Ping"},
       true,
       "pong"},
      {"introspection",
       {dest, "/io/velmora/Vendaro/System", "org.freedesktop.DBus.Introspectable.Introspect"},
       true,
       "<node"},
      {"peer", {dest, "/io/velmora/Vendaro/System", "org.freedesktop.DBus.Peer.Ping"}, true, ""},
      {"another interface",
       {dest, "/io/velmora/Vendaro/System", "org.freedesktop.DBus.Properties.GetAll", "string:x"},
       false,
       "AccessDenied"},
      {"owning the name",
       {"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
        "string:io.velmora.Vendaro.System", "uint32:4"},
       false,
       "AccessDenied"},
  };
  for (const auto& c : cases) {
    // Every call is made as kNobody. A denied call must also print AccessDenied, so a failure of
    // another kind does not pass as a denial; the empty output of the peer case matches anything,
    // so only its exit code counts.
    auto [code, out] = Send(kNobody, c.call);
    EXPECT_EQ(code == 0, c.allowed) << c.name << ": " << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << c.name << ": " << out;
  }
}

}  // namespace
}  // namespace vendaro::tests
