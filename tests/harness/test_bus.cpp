/*
 * Runs a private dbus-daemon for tests on a Unix socket, by default inside the bus's own
 * directory, and keeps a probe connection for asking the daemon who owns a name. Launch starts the
 * daemon with the harness configuration and waits for it to print its address, which shows it is
 * listening, then opens the socket to all users and connects the probe. Restart stops the daemon
 * and drops the probe before launching again on the same socket. The WaitForName helpers repeat
 * NameHasOwner through the probe until the name appears or is gone.
 */
#include "tests/harness/test_bus.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "tests/harness/wait.hpp"

namespace vendaro::tests {

namespace bus = platform::bus;

namespace {

constexpr char kSocket[] = "/system_bus_socket";

}  // namespace

Result<std::unique_ptr<TestBus>> TestBus::Start(std::string socket) {
  auto tb = std::unique_ptr<TestBus>(new TestBus());
  // An empty socket selects Dir() + "/system_bus_socket", and address_ is built from whichever
  // path is used.
  tb->socket_ = socket.empty() ? tb->Dir() + kSocket : std::move(socket);
  tb->address_ = "unix:path=" + tb->socket_;
  if (auto st = tb->Launch(); !st) return platform::Fail(st.error());
  return tb;
}

platform::Status TestBus::Launch() {
  // A socket left by a daemon that was killed would keep the new one from listening.
  std::filesystem::remove(socket_);
  // launches_ numbers each daemon's log, so a restart keeps the log of the daemon before it.
  auto daemon = Child::Start({
      .argv = {"dbus-daemon", "--config-file=" VENDARO_HARNESS_DIR "/system-bus.conf",
               "--address=" + address_, "--nofork", "--nopidfile", "--print-address=1"},
      .log_path = Dir() + "/dbus-daemon-" + std::to_string(++launches_) + ".log",
      .pipe_stdout = true,
  });
  if (!daemon) return platform::Fail(daemon.error());
  daemon_ = std::move(*daemon);
  std::string buffer;
  // --print-address=1 makes the daemon write its address to the piped standard output once it
  // listens, so the first line marks it as ready.
  auto line = ReadLine(daemon_->StdoutFd(), buffer, kProcessBound);
  if (!line) {
    return platform::Fail(platform::Wrap(
        "dbus-daemon did not start: " + ReadFileText(daemon_->LogPath()), line.error()));
  }
  // Unprivileged callers must reach the socket too.
  chmod(socket_.c_str(), 0777);
  auto probe = Connect();
  if (!probe) return platform::Fail(probe.error());
  // HasOwner asks through probe_; Restart clears it first so the old connection is not used
  // against the new daemon.
  probe_ = *probe;
  return platform::Ok();
}

void TestBus::Kill() {
  if (daemon_) daemon_->Stop();
}

platform::Status TestBus::Restart() {
  Kill();
  daemon_.reset();
  probe_.reset();
  return Launch();
}

Result<std::shared_ptr<bus::Connection>> TestBus::Connect() const {
  return bus::Connection::Dial(address_);
}

bool TestBus::HasOwner(const std::string& name) const {
  auto reply = probe_->Call(platform::Context::Background(), bus::kBusName, bus::kBusPath,
                            bus::kBusInterface, "NameHasOwner",
                            bus::Variant::Tuple({bus::Variant::String(name)}), "(b)");
  // A failed call counts as no owner, so WaitForNameGone also ends when the bus cannot be reached.
  return reply && reply->At(0).AsBool().value_or(false);
}

bool TestBus::WaitForName(const std::string& name, std::chrono::milliseconds bound) const {
  return WaitFor([&] { return HasOwner(name); }, bound);
}

bool TestBus::WaitForNameGone(const std::string& name, std::chrono::milliseconds bound) const {
  return WaitFor([&] { return !HasOwner(name); }, bound);
}

}  // namespace vendaro::tests
