#include "tests/harness/polkit_mock.hpp"

#include <gio/gio.h>

#include <chrono>

#include "tests/harness/wait.hpp"

namespace vendaro::tests {

namespace bus = platform::bus;
using platform::Context;

Result<std::unique_ptr<PolkitMock>> PolkitMock::Start(const TestBus& tb, PolkitTemplate tmpl) {
  auto pm = std::unique_ptr<PolkitMock>(new PolkitMock());
  auto control = tb.Connect();
  if (!control) return platform::Fail(control.error());
  pm->control_ = *control;
  // control_name lets the filter count only the pings that Checks sends, not pings from other
  // clients.
  pm->counts_->control_name = pm->control_->UniqueName();

  // The monitor sees every method call addressed to polkit. It drops all it receives but the
  // replies to its own calls, so GDBus never answers a monitored call.
  auto monitor = tb.Connect();
  if (!monitor) return platform::Fail(monitor.error());
  pm->monitor_ = *monitor;
  // The filter owns a heap copy of the shared_ptr, which its destroy callback frees, so Counts
  // stays alive as long as the filter can run, even after this PolkitMock is gone.
  auto* holder = new std::shared_ptr<Counts>(pm->counts_);
  g_dbus_connection_add_filter(
      pm->monitor_->Raw(),
      [](GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) -> GDBusMessage* {
        // Outgoing messages pass unchanged, and so do incoming replies and errors such as the
        // answer to BecomeMonitor.
        if (!incoming) return msg;
        auto type = g_dbus_message_get_message_type(msg);
        if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL && type != G_DBUS_MESSAGE_TYPE_SIGNAL) {
          return msg;
        }
        auto& counts = **static_cast<std::shared_ptr<Counts>*>(data);
        // Signals are dropped without being counted; each method call updates the counts under mu
        // and wakes any waiting Checks.
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          std::string member = g_dbus_message_get_member(msg) ? g_dbus_message_get_member(msg) : "";
          std::string sender = g_dbus_message_get_sender(msg) ? g_dbus_message_get_sender(msg) : "";
          std::lock_guard lock(counts.mu);
          if (member == "CheckAuthorization") ++counts.checks;
          if (member == "Ping" && sender == counts.control_name) ++counts.pings;
          counts.cv.notify_all();
        }
        // The filter owns msg, so unreffing it and returning null drops it before GDBus can
        // dispatch or answer it.
        g_object_unref(msg);
        return nullptr;
      },
      holder, [](gpointer data) { delete static_cast<std::shared_ptr<Counts>*>(data); });
  // The match rule limits the monitor to method calls sent to polkit; the second argument, 0, is
  // BecomeMonitor's flags.
  auto became = pm->monitor_->Call(
      Context::Background(), bus::kBusName, bus::kBusPath, "org.freedesktop.DBus.Monitoring",
      "BecomeMonitor",
      bus::Variant::Tuple({bus::Variant::StringList(
                               {"type='method_call',destination='org.freedesktop.PolicyKit1'"}),
                           bus::Variant::Uint32(0)}));
  if (!became) return platform::Fail(platform::Wrap("become monitor", became.error()));

  auto mock = Child::Start({
      .argv = {"/usr/bin/python3", "-m", "dbusmock", "--template",
               tmpl == PolkitTemplate::kStock ? "polkitd"
                                              : VENDARO_HARNESS_DIR "/polkitd_unanswered.py"},
      .env = {tb.SystemBusEnv()},
      .log_path = tb.Dir() + "/polkitd-mock.log",
  });
  if (!mock) return platform::Fail(mock.error());
  pm->mock_ = std::move(*mock);
  // Start returns only once polkit's name has an owner, so callers can use the mock straight away.
  if (!tb.WaitForName(kPolkitName)) {
    return platform::Fail("polkit mock did not start: " + ReadFileText(pm->mock_->LogPath()));
  }
  return pm;
}

PolkitMock::~PolkitMock() {
  if (mock_) mock_->Stop();
}

Result<bus::Variant> PolkitMock::Mock(const char* member, const bus::Variant& args) {
  // Each mock call gets the scaled timeout, and done releases the timeout context as soon as the
  // call returns.
  auto [ctx, done] = platform::WithTimeout(Context::Background(), Bound(kBound));
  auto reply =
      control_->Call(ctx, kPolkitName, kPolkitPath, "org.freedesktop.DBus.Mock", member, args);
  done();
  if (!reply) return platform::Fail(platform::Wrap(member, reply.error()));
  return reply;
}

Result<std::vector<std::string>> PolkitMock::MockList(const char* member) {
  // The mock answers with one array of strings; At(0) takes that array, and any element that is
  // not a string becomes "".
  auto reply = Mock(member, bus::Variant());
  if (!reply) return platform::Fail(reply.error());
  std::vector<std::string> out;
  auto list = reply->At(0);
  for (size_t i = 0; i < list.Size(); ++i) out.push_back(list.At(i).AsString().value_or(""));
  return out;
}

Status PolkitMock::SetAllowed(const std::vector<std::string>& actions) {
  auto r = Mock("SetAllowed", bus::Variant::Tuple({bus::Variant::StringList(actions)}));
  return r ? platform::Ok() : platform::Fail(r.error());
}

Status PolkitMock::SimulateHangActions(const std::vector<std::string>& actions) {
  auto r = Mock("SimulateHangActions", bus::Variant::Tuple({bus::Variant::StringList(actions)}));
  return r ? platform::Ok() : platform::Fail(r.error());
}

Status PolkitMock::ReleaseHangingCalls() {
  auto r = Mock("ReleaseHangingCalls", bus::Variant());
  return r ? platform::Ok() : platform::Fail(r.error());
}

Result<std::vector<std::string>> PolkitMock::Waiting() { return MockList("Waiting"); }

Result<std::vector<std::string>> PolkitMock::Cancelled() { return MockList("Cancelled"); }

Result<int> PolkitMock::Checks() {
  // The bus hands the monitor its copies in routing order: once our ping is seen, every
  // check routed before it was counted.
  auto [ctx, done] = platform::WithTimeout(Context::Background(), Bound(kBound));
  auto ping = control_->Call(ctx, kPolkitName, kPolkitPath, "org.freedesktop.DBus.Peer", "Ping",
                             bus::Variant());
  done();
  if (!ping) return platform::Fail(platform::Wrap("ping polkit", ping.error()));
  // The n-th call to Checks waits for the monitor's n-th ping, so earlier pings cannot end a later
  // wait.
  int want = ++pings_sent_;
  std::unique_lock lock(counts_->mu);
  // Missing the scaled bound gives an error instead of a count that might leave out checks not yet
  // seen.
  if (!counts_->cv.wait_for(lock, Bound(kBound), [&] { return counts_->pings >= want; })) {
    return platform::Fail("monitor missed the ping");
  }
  // Read under mu, so the count includes every check seen before the matching ping.
  return counts_->checks;
}

}  // namespace vendaro::tests
