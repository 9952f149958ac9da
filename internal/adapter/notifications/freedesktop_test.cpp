/*
 * Tests the notifier against a private test bus, on which a mock notification service records each
 * call and can emit signals. The fixture starts the bus, the mock and a connection. Notifier
 * builds a notifier on that connection with a capturing logger, and Click makes the mock emit
 * ActionInvoked. Barrier waits until every signal emitted so far has been handled, and
 * LaunchFailures counts the warn lines a failed launch leaves. Because the mock keeps its calls
 * across notifiers, tests compare running totals.
 */
#include "internal/adapter/notifications/freedesktop.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "internal/adapter/notifications/notification_mock_test.hpp"
#include "internal/platform/fs/fs.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::notifications {
namespace {

namespace bus = platform::bus;
using platform::Context;
using ::testing::HasSubstr;

constexpr char kApp[] = "Velmora Vendaro";
constexpr char kDesktopID[] = "io.velmora.Vendaro";

// Package id equals the name, copied before the move; the scope is always user.
api::UpdateInfo Update(std::string backend, std::string name, std::string version) {
  api::UpdateInfo u;
  u.PackageID = name;
  u.Name = std::move(name);
  u.Backend = std::move(backend);
  u.Scope = "user";
  u.NewVersion = std::move(version);
  return u;
}

// Staged is set only when staged_version is given; the notifier reads only its version, not the
// image.
api::OSStatus OSStatus(std::optional<std::string> staged_version, bool available,
                       std::string available_version = "") {
  api::OSStatus s;
  if (staged_version) {
    s.Staged = api::OSDeployment{};
    s.Staged->Image = "registry.example/velmora:stable";
    s.Staged->Version = *staged_version;
  }
  s.UpdateAvailable = available;
  s.AvailableVersion = std::move(available_version);
  return s;
}

class FreedesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each step needs the one before: the mock is served on the bus, and our connection joins
    // last; an ASSERT here ends the test.
    auto tb = tests::TestBus::Start();
    ASSERT_TRUE(tb) << tb.error().What();
    bus_ = std::move(*tb);
    auto mock = NotificationMock::Start(*bus_);
    ASSERT_TRUE(mock) << mock.error().What();
    mock_ = std::move(*mock);
    auto conn = bus_->Connect();
    ASSERT_TRUE(conn) << conn.error().What();
    conn_ = *conn;
  }

  std::shared_ptr<Freedesktop> Notifier(std::string desktop_id = kDesktopID,
                                        std::string launch = "") {
    // The capturing logger receives the launch warnings that LaunchFailures counts.
    auto n = NewFreedesktopOn(conn_, kApp, std::move(desktop_id), std::move(launch), log_.logger());
    EXPECT_TRUE(n) << n.error().What();
    return n ? *n : nullptr;
  }

  // Every signal the service sent before a NotificationClosed it sends now has been handled
  // on our connection once this returns: one connection delivers its signals in order.
  void Barrier() {
    std::atomic<bool> seen{false};
    // Tags start above 1000 and grow with each call, so a barrier waits only for its own signal
    // and not for one left by an earlier barrier.
    const uint32_t tag = ++barriers_;
    auto sub = conn_->Subscribe({.sender = kService,
                                 .path = kPath,
                                 .interface = kInterface,
                                 .member = "NotificationClosed"},
                                [&seen, tag](const bus::Signal& sig) {
                                  if (sig.body.At(0).AsUint32() == tag) seen = true;
                                });
    ASSERT_TRUE(sub);
    // Our match rule is in place once a later call on the same connection came back.
    ASSERT_TRUE(conn_->Call(Context::Background(), bus::kBusName, bus::kBusPath, bus::kBusInterface,
                            "GetId", bus::Variant(), "(s)"));
    ASSERT_TRUE(
        mock_->Emit("NotificationClosed", "uu", fmt::format("[<uint32 {}>, <uint32 1>]", tag)));
    EXPECT_TRUE(tests::WaitFor([&] { return seen.load(); }));
    // Removed before seen goes out of scope, since the callback holds a reference to it.
    conn_->Unsubscribe(*sub);
  }

  void Click(uint32_t id, const std::string& key) {
    // Emits ActionInvoked with the notification id and the action key, as the service would after
    // a click.
    ASSERT_TRUE(mock_->Emit("ActionInvoked", "us", fmt::format("[<uint32 {}>, <'{}'>]", id, key)));
  }

  size_t LaunchFailures() const {
    size_t n = 0;
    for (const auto& line : log_.Lines()) {
      // launchGUI writes this message once per failed start.
      if (line.find("launch vendaro from notification failed") != std::string::npos) ++n;
    }
    return n;
  }

  platform::CapturingLogger log_;
  std::unique_ptr<tests::TestBus> bus_;
  std::unique_ptr<NotificationMock> mock_;
  std::shared_ptr<bus::Connection> conn_;
  uint32_t barriers_ = 1000;
};

TEST_F(FreedesktopTest, UpdatesAreSentWithTheServiceArguments) {
  auto n = Notifier();
  ASSERT_TRUE(n);
  auto first =
      n->NotifyUpdates(Context::Background(), "user", {Update("flatpak", "GIMP", "2.10.38")}, 0);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_NE(*first, 0u);
  EXPECT_TRUE(n->owns(*first));

  auto second = n->NotifyUpdates(
      Context::Background(), "user",
      {Update("flatpak", "GIMP", "2.10.38"), Update("nix", "ripgrep", "")}, *first);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(*second, *first) << "the replaces id is passed through";

  auto calls = mock_->Calls("Notify");
  ASSERT_EQ(calls.size(), 2u);
  // The whole argument tuple in the mock's text form: newlines in the body print as \n, {{ and }}
  // are fmt's escaped braces, and the hints hold only desktop-entry.
  EXPECT_EQ(calls[0].Print(),
            fmt::format("[<'{}'>, <uint32 0>, <'system-software-update'>, <'1 update available'>, "
                        "<'\\n<b>flatpak</b>: 1\\n  \u2022 GIMP \u2192 2.10.38'>, "
                        "<['default', 'Open']>, <{{'desktop-entry': <'{}'>}}>, <-1>]",
                        kApp, kDesktopID));
  // At(1) is the replaces id and At(3) the summary, now plural for two updates.
  EXPECT_EQ(calls[1].At(1).Unboxed().AsUint32(), *first);
  EXPECT_EQ(calls[1].At(3).Unboxed().AsString(), "2 updates available");

  // Without a desktop-entry id the hints are empty; an empty list sends nothing.
  auto bare = Notifier("");
  ASSERT_TRUE(
      bare->NotifyUpdates(Context::Background(), "user", {Update("nix", "ripgrep", "14")}, 0));
  // An empty list returns 0 without a call, even with a replaces id; the count of three confirms
  // it.
  auto none = bare->NotifyUpdates(Context::Background(), "user", {}, 7);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  calls = mock_->Calls("Notify");
  ASSERT_EQ(calls.size(), 3u);
  // At(6) is the hints dictionary, which is empty without a desktop id.
  EXPECT_EQ(calls[2].At(6).Unboxed().Size(), 0u);
}

// A name with a byte that is not UTF-8 reaches the service repaired, not as a refusal.
TEST_F(FreedesktopTest, TextThatIsNotUTF8IsRepairedBeforeItIsSent) {
  auto n = Notifier();
  ASSERT_TRUE(n);
  auto id =
      n->NotifyUpdates(Context::Background(), "user", {Update("nix", "bad\xffname", "1\xfe")}, 0);
  ASSERT_TRUE(id) << id.error().What();
  auto calls = mock_->Calls("Notify");
  ASSERT_EQ(calls.size(), 1u);
  // The body is argument 4; each byte that is not UTF-8 comes back as U+FFFD.
  EXPECT_EQ(calls[0].At(4).Unboxed().AsString(),
            "\n<b>nix</b>: 1\n  \u2022 bad\ufffdname \u2192 1\ufffd");
}

// Staged wins over available, and a staged image is reported even when UpdateAvailable is false;
// an available version without UpdateAvailable sends nothing.
TEST_F(FreedesktopTest, OSImageNotifications) {
  struct Case {
    std::string name;
    api::OSStatus status;
    std::string summary;  // empty: nothing is sent
    std::string body;
  } cases[] = {
      {"staged with version", OSStatus("42.1", true), "System update ready",
       "Restart to finish updating velmoraOS to 42.1."},
      {"staged without version", OSStatus("", false), "System update ready",
       "Restart to finish updating velmoraOS."},
      {"available with version", OSStatus(std::nullopt, true, "43"), "System update available",
       "velmoraOS 43 is available."},
      {"available without version", OSStatus(std::nullopt, true), "System update available",
       "A new version of velmoraOS is available."},
      {"neither", OSStatus(std::nullopt, false, "43"), "", ""},
  };
  auto n = Notifier();
  // Running total of expected Notify calls, since the mock records the calls of every case.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = n->NotifyOS(Context::Background(), c.status, 0);
    ASSERT_TRUE(id) << id.error().What();
    auto calls = mock_->Calls("Notify");
    if (c.summary.empty()) {
      EXPECT_EQ(*id, 0u);
      EXPECT_EQ(calls.size(), sent);
      continue;
    }
    EXPECT_NE(*id, 0u);
    ASSERT_EQ(calls.size(), ++sent);
    EXPECT_EQ(calls.back().At(3).Unboxed().AsString(), c.summary);
    EXPECT_EQ(calls.back().At(4).Unboxed().AsString(), c.body);
  }
}

TEST_F(FreedesktopTest, CloseSendsTheIdAndKeepsItOurs) {
  auto n = Notifier();
  auto id = n->NotifyUpdates(Context::Background(), "user", {Update("nix", "a", "")}, 0);
  ASSERT_TRUE(id);
  ASSERT_TRUE(n->Close(Context::Background(), 0));
  EXPECT_TRUE(mock_->Calls("CloseNotification").empty()) << "id 0 sends nothing";
  ASSERT_TRUE(n->Close(Context::Background(), *id));
  auto calls = mock_->Calls("CloseNotification");
  ASSERT_EQ(calls.size(), 1u);
  // The mock declares the argument as int32 and records it so; the value is what counts.
  EXPECT_EQ(calls[0].At(0).Unboxed().AsInt32(), static_cast<int32_t>(*id));
  // Closing does not forget the id, so a later click on it still counts as ours.
  EXPECT_TRUE(n->owns(*id));
}

TEST_F(FreedesktopTest, OnlyTheDefaultActionOnOurOwnNotificationsLaunches) {
  // A program that cannot be found: each launch leaves one warn line, synchronously.
  auto n = Notifier(kDesktopID, bus_->Dir() + "/no-such-front-end");
  auto id = n->NotifyUpdates(Context::Background(), "user", {Update("nix", "a", "")}, 0);
  ASSERT_TRUE(id);
  // Closed before the clicks, to show that closing does not stop a later click from launching.
  ASSERT_TRUE(n->Close(Context::Background(), *id));

  Click(*id + 100, "default");  // never ours
  Click(*id, "dismiss");        // another action
  // Neither click may launch; the barrier makes sure both were handled before the count is read.
  Barrier();
  EXPECT_EQ(LaunchFailures(), 0u);

  Click(*id, "default");  // ours, though closed since
  Barrier();
  EXPECT_EQ(LaunchFailures(), 1u);
  EXPECT_THAT(log_.Find({"launch vendaro from notification failed"}),
              HasSubstr("cmd=" + bus_->Dir() + "/no-such-front-end"));

  // Without a launch command clicks are not watched at all.
  auto quiet = Notifier(kDesktopID, "");
  auto quiet_id = quiet->NotifyUpdates(Context::Background(), "user", {Update("nix", "b", "")}, 0);
  ASSERT_TRUE(quiet_id);
  // The first notifier still listens for clicks, so this id must not be one of its own for the
  // count to stay at one.
  EXPECT_FALSE(n->owns(*quiet_id));
  Click(*quiet_id, "default");
  Barrier();
  EXPECT_EQ(LaunchFailures(), 1u);
}

TEST_F(FreedesktopTest, ClickStartsTheFrontEnd) {
  const std::string marker = bus_->Dir() + "/launched";
  const std::string script = bus_->Dir() + "/velmora-vendaro";
  {
    // Scoped so the file is closed and flushed before chmod and the launch.
    std::ofstream out(script);
    // Its process group: field 5 of /proc/<pid>/stat.
    out << "#!/bin/sh\ncut -d' ' -f5 /proc/$$/stat >> '" << marker << "'\n";
  }
  // The script must be executable for the launch to run it.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  auto n = Notifier(kDesktopID, script);
  auto id = n->NotifyUpdates(Context::Background(), "user", {Update("nix", "a", "")}, 0);
  ASSERT_TRUE(id);
  Click(*id, "default");
  // The file appearing shows the launch ran; the >> redirection can create it before cut writes,
  // hence the second wait for a full line.
  EXPECT_TRUE(tests::WaitFor([&] { return platform::fs::ReadFile(marker).has_value(); }));
  EXPECT_EQ(LaunchFailures(), 0u);
  // Started in the session's process group (here the test's), not in one of its own.
  EXPECT_TRUE(tests::WaitFor([&] {
    auto text = platform::fs::ReadFile(marker);
    return text && text->find('\n') != std::string::npos;
  }));
  // Equality with a single line also shows the script ran only once.
  EXPECT_EQ(*platform::fs::ReadFile(marker), std::to_string(getpgrp()) + "\n");
}

// A bus without the mock has no notification service, so every call fails, and each error carries
// its method's prefix.
TEST(FreedesktopFailures, UnreachableServiceOrBus) {
  auto tb = tests::TestBus::Start();
  ASSERT_TRUE(tb) << tb.error().What();
  auto conn = (*tb)->Connect();
  ASSERT_TRUE(conn);
  // With a null logger, any warning from the click watcher is skipped, because the logger is
  // checked before use.
  auto n = NewFreedesktopOn(*conn, kApp, kDesktopID, "velmora-vendaro", nullptr);
  ASSERT_TRUE(n);
  auto id = (*n)->NotifyUpdates(Context::Background(), "user", {Update("nix", "a", "")}, 5);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().What(), HasSubstr("notify: "));
  auto os = (*n)->NotifyOS(Context::Background(), OSStatus(std::nullopt, true), 0);
  ASSERT_FALSE(os);
  EXPECT_THAT(os.error().What(), HasSubstr("notify os: "));
  auto closed = (*n)->Close(Context::Background(), 5);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().What(), HasSubstr("close notification: "));

  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (*tb)->Dir() + "/none").c_str(), 1);
  auto none = NewFreedesktop(kApp, kDesktopID, "velmora-vendaro", nullptr);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().What(), HasSubstr("session bus: "));
}

}  // namespace
}  // namespace vendaro::notifications
