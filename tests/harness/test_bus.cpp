#include "tests/harness/test_bus.hpp"

#include <sys/stat.h>

#include "tests/harness/wait.hpp"

namespace vendaro::tests {

namespace bus = platform::bus;

Result<std::unique_ptr<TestBus>> TestBus::Start() {
  auto tb = std::unique_ptr<TestBus>(new TestBus());
  std::string socket = tb->Dir() + "/system_bus_socket";
  auto daemon = Child::Start({
      .argv = {"dbus-daemon", "--config-file=" VENDARO_HARNESS_DIR "/system-bus.conf",
               "--address=unix:path=" + socket, "--nofork", "--nopidfile", "--print-address=1"},
      .log_path = tb->Dir() + "/dbus-daemon.log",
      .pipe_stdout = true,
  });
  if (!daemon) return platform::Fail(daemon.error());
  tb->daemon_ = std::move(*daemon);
  std::string buffer;
  auto line = ReadLine(tb->daemon_->StdoutFd(), buffer, kProcessBound);
  if (!line) {
    return platform::Fail(platform::Wrap(
        "dbus-daemon did not start: " + ReadFileText(tb->daemon_->LogPath()), line.error()));
  }
  // Unprivileged callers must reach the socket too.
  chmod(socket.c_str(), 0777);
  tb->address_ = "unix:path=" + socket;
  auto probe = tb->Connect();
  if (!probe) return platform::Fail(probe.error());
  tb->probe_ = *probe;
  return tb;
}

void TestBus::Kill() {
  if (daemon_) daemon_->Stop();
}

Result<std::shared_ptr<bus::Connection>> TestBus::Connect() const {
  return bus::Connection::Dial(address_);
}

bool TestBus::HasOwner(const std::string& name) const {
  auto reply = probe_->Call(platform::Context::Background(), bus::kBusName, bus::kBusPath,
                            bus::kBusInterface, "NameHasOwner",
                            bus::Variant::Tuple({bus::Variant::String(name)}), "(b)");
  return reply && reply->At(0).AsBool().value_or(false);
}

bool TestBus::WaitForName(const std::string& name, std::chrono::milliseconds bound) const {
  return WaitFor([&] { return HasOwner(name); }, bound);
}

bool TestBus::WaitForNameGone(const std::string& name, std::chrono::milliseconds bound) const {
  return WaitFor([&] { return !HasOwner(name); }, bound);
}

}  // namespace vendaro::tests
