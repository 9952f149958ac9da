#include "tests/startup/fixture.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/strings.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::tests {
namespace {

bool g_namespace_ready = false;
std::string g_namespace_error;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

void StartupTest::SetUpTestSuite() {
  if (geteuid() != 0) return;
  // Only this thread (the one the tests run on) and the processes it starts move into the
  // new namespace.
  if (unshare(CLONE_NEWNS) != 0) {
    g_namespace_error = Errno("unshare");
    return;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_namespace_error = Errno("make / private");
    return;
  }
  g_namespace_ready = true;
}

void StartupTest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: starts the daemon as root in a mount namespace";
  ASSERT_TRUE(g_namespace_ready) << g_namespace_error;
  scratch_ = std::make_unique<TempDir>();
  const std::string root = scratch_->Path() + "/ns";
  std::filesystem::create_directories(root);
  ASSERT_EQ(mount("vendaro-test", root.c_str(), "tmpfs", 0, "mode=0755"), 0) << Errno("tmpfs " + root);
  mounts_.push_back(root);
  for (const char* dir : {"/etc", "/var/lib"}) {
    const std::string name = std::string(dir).substr(1);
    const std::string upper = root + "/" + name + "-upper", work = root + "/" + name + "-work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    const std::string opts = "lowerdir=" + std::string(dir) + ",upperdir=" + upper + ",workdir=" + work;
    ASSERT_EQ(mount("overlay", dir, "overlay", 0, opts.c_str()), 0) << Errno(std::string("overlay ") + dir);
    mounts_.push_back(dir);
  }
  ASSERT_EQ(mount("vendaro-test", "/usr/local/share", "tmpfs", 0, "mode=0755"), 0) << Errno("tmpfs /usr/local/share");
  mounts_.push_back("/usr/local/share");
  // Nothing of an earlier run on this machine may leak in through the lower layers.
  for (const char* p : {"/etc/velmora", "/var/lib/velmora-vendaro"}) {
    std::filesystem::remove_all(p);
  }

  auto tb = TestBus::Start();
  ASSERT_TRUE(tb) << tb.error().What();
  bus_ = std::move(*tb);
  auto pk = PolkitMock::Start(*bus_);
  ASSERT_TRUE(pk) << pk.error().What();
  polkit_ = std::move(*pk);
}

void StartupTest::TearDown() {
  polkit_.reset();
  bus_.reset();
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  mounts_.clear();
  scratch_.reset();
}

std::unique_ptr<Child> StartupTest::StartDaemon(DaemonOptions options) {
  ChildOptions opts;
  opts.argv = {VENDARO_SYSTEM_DAEMON};
  opts.env = options.env;
  opts.env.push_back(bus_->SystemBusEnv());
  opts.uid = options.uid;
  opts.log_path = bus_->Dir() + "/vendaro-system-" + std::to_string(++logs_) + ".log";
  auto child = Child::Start(std::move(opts));
  EXPECT_TRUE(child) << child.error().What();
  return child ? std::move(*child) : nullptr;
}

std::unique_ptr<Child> StartupTest::StartOnline(DaemonOptions options) {
  auto daemon = StartDaemon(std::move(options));
  if (!daemon) return nullptr;
  EXPECT_TRUE(bus_->WaitForName("io.velmora.Vendaro.System")) << ReadFileText(daemon->LogPath());
  return daemon;
}

std::vector<std::string> StartupTest::Messages(const Child& daemon) {
  std::vector<std::string> out;
  std::istringstream in(ReadFileText(daemon.LogPath()));
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" msg=");
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(at + 5);
    std::string msg;
    if (!rest.empty() && rest[0] == '"') {
      for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        msg += rest[i];
      }
    } else {
      msg = std::string(rest.substr(0, rest.find(' ')));
    }
    out.push_back(msg);
  }
  return out;
}

std::string StartupTest::Record(const Child& daemon, const std::string& msg) {
  std::istringstream in(ReadFileText(daemon.LogPath()));
  const std::string quoted = " msg=" + platform::GoQuote(msg), plain = " msg=" + msg + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.find(quoted) != std::string::npos || (line + " ").find(plain) != std::string::npos) return line;
  }
  return "";
}

bool StartupTest::WaitForRecord(const Child& daemon, const std::string& msg) {
  return WaitFor([&] { return !Record(daemon, msg).empty(); });
}

int StartupTest::ExitCode(Child& daemon) {
  auto status = daemon.Wait(std::chrono::seconds(10));
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

void StartupTest::WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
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
  return r->ok && !r->values.empty() && r->values[0].is_string() ? r->values[0].get<std::string>() : "";
}

}  // namespace vendaro::tests
