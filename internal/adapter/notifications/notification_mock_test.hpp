// python3-dbusmock's notification_daemon template on a private test bus, driven through its
// org.freedesktop.DBus.Mock interface: the calls it received, and signals sent in its name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/notifications/freedesktop.hpp"
#include "tests/harness/child.hpp"
#include "tests/harness/test_bus.hpp"

namespace vendaro::notifications {

class NotificationMock {
 public:
  // Connects the control connection before starting the mock process, so a failed connect leaves
  // no child running; the mock's well-known name appearing on the bus is the readiness signal, and
  // on timeout the child's log becomes the error text.
  static platform::Result<std::unique_ptr<NotificationMock>> Start(const tests::TestBus& bus) {
    auto nm = std::unique_ptr<NotificationMock>(new NotificationMock());
    auto control = bus.Connect();
    if (!control) return platform::Fail(control.error());
    nm->control_ = *control;
    // The template registers on whatever bus DBUS_SESSION_BUS_ADDRESS names, here the test bus,
    // and its output goes to a log in the bus directory.
    auto mock = tests::Child::Start({
        .argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
        .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}},
        .log_path = bus.Dir() + "/notification-mock.log",
    });
    if (!mock) return platform::Fail(mock.error());
    nm->mock_ = std::move(*mock);
    if (!bus.WaitForName(kService)) {
      return platform::Fail("notification mock did not start: " +
                            tests::ReadFileText(nm->mock_->LogPath()));
    }
    return nm;
  }

  // The argument lists of every call of method so far, oldest first.
  std::vector<platform::bus::Variant> Calls(const std::string& method) const {
    namespace bus = platform::bus;
    // GetMethodCalls answers with (a(tav)), one (timestamp, arguments) pair per call; a failed
    // call gives an empty vector, which looks the same as no calls.
    auto reply = control_->Call(platform::Context::Background(), kService, kPath,
                                "org.freedesktop.DBus.Mock", "GetMethodCalls",
                                bus::Variant::Tuple({bus::Variant::String(method)}), "(a(tav))");
    std::vector<bus::Variant> calls;
    if (!reply) return calls;
    const bus::Variant list = reply->At(0);
    // At(1) keeps each call's argument list and drops its timestamp.
    for (size_t i = 0; i < list.Size(); ++i) calls.push_back(list.At(i).At(1));
    return calls;
  }

  // Sends a signal of the notification interface from the service's own connection.
  platform::Status Emit(const std::string& member, const std::string& signature,
                        const std::string& args_text) const {
    namespace bus = platform::bus;
    // args_text must parse as an av, the argument list EmitSignal takes; signature gives the
    // signal's own argument types.
    auto args = bus::Variant::Parse("av", args_text);
    if (!args) return platform::Fail(args.error());
    auto reply = control_->Call(
        platform::Context::Background(), kService, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
        bus::Variant::Tuple({bus::Variant::String(kInterface), bus::Variant::String(member),
                             bus::Variant::String(signature), *args}));
    if (!reply) return platform::Fail(reply.error());
    return platform::Ok();
  }

 private:
  // Private, so an instance only comes from Start, after the service is on the bus.
  NotificationMock() = default;
  std::shared_ptr<platform::bus::Connection> control_;
  // Holds the mock child for as long as this object lives.
  std::unique_ptr<tests::Child> mock_;
};

}  // namespace vendaro::notifications
