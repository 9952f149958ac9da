/*
 * Implements the StartupTest fixture. SetUp moves the test thread into private mount and network
 * namespaces, mounts the fixed paths over a scratch directory, then starts the test bus and the
 * polkit mock on it, and TearDown releases these in reverse. Each daemon is started as a child
 * with the bus address in its environment and a numbered log of its own. The log helpers read that
 * log again on every call and take the msg field of each record, so tests can check the order,
 * count and level of records while the daemon still runs.
 */
#include "tests/startup/fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/strings.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::tests {

void StartupTest::SetUp() {
  // Skipping comes first because unshare and mount below fail without root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: starts the daemon as root in a mount namespace";
  // Only this thread (the one the tests run on) and the processes it starts move into the
  // new namespace.
  auto ns = EnterMountNamespace();
  ASSERT_TRUE(ns) << ns.error().What();
  auto net = EnterNetworkNamespace();
  ASSERT_TRUE(net) << net.error().What();
  scratch_ = std::make_unique<TempDir>();
  auto paths = FixedPaths::Mount(scratch_->Path());
  ASSERT_TRUE(paths) << paths.error().What();
  paths_ = std::move(*paths);

  auto tb = TestBus::Start();
  ASSERT_TRUE(tb) << tb.error().What();
  bus_ = std::move(*tb);
  // The mock is registered on the test bus, so it can only start once the bus is up.
  auto pk = PolkitMock::Start(*bus_);
  ASSERT_TRUE(pk) << pk.error().What();
  polkit_ = std::move(*pk);
}

void StartupTest::TearDown() {
  // Reverse of SetUp: the mock goes before the bus it sits on, and the fixed paths are unmounted
  // before the scratch directory that holds their layers is removed.
  polkit_.reset();
  bus_.reset();
  paths_.reset();
  scratch_.reset();
}

std::unique_ptr<Child> StartupTest::StartDaemon(DaemonOptions options) {
  ChildOptions opts;
  opts.argv = {VENDARO_SYSTEM_DAEMON};
  opts.env = options.env;
  const auto bus_env = bus_->SystemBusEnv();
  // An address the caller passes wins; the policy test relies on this to point the daemon at its
  // strict bus instead.
  if (std::none_of(opts.env.begin(), opts.env.end(),
                   [&](const auto& kv) { return kv.first == bus_env.first; })) {
    opts.env.push_back(bus_env);
  }
  opts.uid = options.uid;
  // The counter gives each start in one test its own log, for example vendaro-system-1.log and
  // vendaro-system-2.log when a second instance is started.
  opts.log_path = bus_->Dir() + "/vendaro-system-" + std::to_string(++logs_) + ".log";
  auto child = Child::Start(std::move(opts));
  // EXPECT rather than ASSERT, because an ASSERT cannot return a value here; callers ASSERT on the
  // null result.
  EXPECT_TRUE(child) << child.error().What();
  return child ? std::move(*child) : nullptr;
}

std::unique_ptr<Child> StartupTest::StartOnline(DaemonOptions options) {
  auto daemon = StartDaemon(std::move(options));
  if (!daemon) return nullptr;
  // A timeout only records a failure with the log; the daemon is still returned so the test can
  // inspect or end it.
  EXPECT_TRUE(bus_->WaitForName("io.velmora.Vendaro.System")) << ReadFileText(daemon->LogPath());
  return daemon;
}

namespace {

// Records of the tasks start-up leaves running (the first publish of desktop entries, the
// catalog-map refresh, the entry watcher): they fall between the start-up records in any order.
bool FromBackgroundTask(std::string_view msg) {
  // Matched as whole messages, so a start-up record that merely begins like one of these is kept.
  static constexpr std::string_view kTasks[] = {
      "desktop database update failed",
      "published desktop entries",
      "desktop entry discovery failed",
      "desktop entry publish failed",
      "app installed from two backends",
      "opened cask payloads to all users",
      "vendaro map refresh failed",
      "vendaro map refreshed",
      "appinfo refreshed",
      "backend watch stopped",
  };
  return std::find(std::begin(kTasks), std::end(kTasks), msg) != std::end(kTasks);
}

}  // namespace

std::vector<std::string> StartupTest::Messages(const Child& daemon) {
  std::vector<std::string> out;
  std::istringstream in(ReadFileText(daemon.LogPath()));
  for (std::string line; std::getline(in, line);) {
    // The leading space keeps a key that merely ends in msg from matching; lines without the key
    // are skipped.
    const auto at = line.find(" msg=");
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(at + 5);
    std::string msg;
    // A quoted value runs to the next unescaped quote, and a backslash keeps the character after
    // it, so msg="name \"x\" taken" gives name "x" taken; a bare value ends at the next space.
    if (!rest.empty() && rest[0] == '"') {
      for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        msg += rest[i];
      }
    } else {
      msg = std::string(rest.substr(0, rest.find(' ')));
    }
    if (!FromBackgroundTask(msg)) out.push_back(msg);
  }
  return out;
}

namespace {

// The records of a daemon's log whose message is msg, in order.
std::vector<std::string> RecordsOf(const Child& daemon, const std::string& msg) {
  std::vector<std::string> out;
  std::istringstream in(ReadFileText(daemon.LogPath()));
  // The plain form needs a space after the value, and the line gets one appended, so a record
  // ending in the message still matches while msg=foo never matches msg=foobar.
  const std::string quoted = " msg=" + platform::GoQuote(msg), plain = " msg=" + msg + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.find(quoted) != std::string::npos || (line + " ").find(plain) != std::string::npos)
      out.push_back(line);
  }
  return out;
}

}  // namespace

std::string StartupTest::Record(const Child& daemon, const std::string& msg) {
  auto records = RecordsOf(daemon, msg);
  // Empty when no record matches, which is what WaitForRecord polls for.
  return records.empty() ? "" : records.front();
}

int StartupTest::Count(const Child& daemon, const std::string& msg) {
  return static_cast<int>(RecordsOf(daemon, msg).size());
}

bool StartupTest::WaitForRecord(const Child& daemon, const std::string& msg) {
  return WaitFor([&] { return !Record(daemon, msg).empty(); }, kProcessBound);
}

int StartupTest::ExitCode(Child& daemon) {
  auto status = daemon.Wait(kProcessBound);
  // A timeout and a death by signal both give -1, so a test expecting 0 or 1 fails either way.
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

void StartupTest::WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Overwrites any earlier content; a failed write is not reported here and shows up in the test's
  // later reads.
  std::ofstream(path) << text;
}

std::unique_ptr<BusClient> StartupTest::Root() {
  auto c = BusClient::Start(*bus_);
  EXPECT_TRUE(c) << c.error().What();
  return c ? std::move(*c) : nullptr;
}

std::string StartupTest::Text(BusClient& client, const Target& target, const std::string& sig,
                              const Json& args) {
  auto r = client.Call(target, sig, args);
  EXPECT_TRUE(r) << target.member << ": " << r.error().What();
  if (!r) return "";
  EXPECT_TRUE(r->ok) << target.member << ": " << r->error_name << " " << r->message;
  // The result is empty for a failed call, an error reply or a first value that is not a string;
  // the first two also record a non-fatal failure.
  return r->ok && !r->values.empty() && r->values[0].is_string() ? r->values[0].get<std::string>()
                                                                 : "";
}

}  // namespace vendaro::tests
