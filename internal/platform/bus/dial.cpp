#include "internal/platform/bus/dial.hpp"

#include <gio/gio.h>

#include <unordered_map>
#include <utility>

#include "internal/platform/bus/errors.hpp"
#include "internal/platform/bus/loop.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::platform::bus {
namespace {

// A connection that came of a dial nobody waits for any more.
void CloseUnwanted(GDBusConnection* conn) {
  // The close runs on GDBus's worker, which holds the connection until it is done.
  g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
  g_object_unref(conn);
}

}  // namespace

const Error& ErrDialTimedOut() {
  static const Error err("dial timed out");
  return err;
}

Connection::Dialling::Dialling(std::string address, std::chrono::milliseconds timeout)
    : address_(std::move(address)),
      deadline_(std::chrono::steady_clock::now() + timeout),
      cancel_(g_cancellable_new()) {}

Connection::Dialling::~Dialling() { g_object_unref(cancel_); }

Result<std::shared_ptr<Connection::Dialling>> Connection::Dialling::Start(
    std::string address, std::chrono::milliseconds timeout) {
  if (OnLoopThread()) return Fail(Errorf("bus {}: dial on the loop thread", GoQuote(address)));
  auto dial = std::shared_ptr<Dialling>(new Dialling(std::move(address), timeout));
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // Started on the loop: GDBus announces the end of the dial, and later the close of the
  // connection, in the main context the connection was made in.
  RunOnLoop([&] {
    g_dbus_connection_new_for_address(dial->address_.c_str(), flags, nullptr, dial->cancel_, &Done,
                                      new std::shared_ptr<Dialling>(dial));
  });
  return dial;
}

void Connection::Dialling::Done(GObject*, GAsyncResult* res, void* data) {
  const std::unique_ptr<std::shared_ptr<Dialling>> held(
      static_cast<std::shared_ptr<Dialling>*>(data));
  Dialling& dial = **held;
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_finish(res, &err);
  bool taken = false;
  {
    std::lock_guard lock(dial.mu_);
    if (!dial.end_) {
      // Adopted here, on the loop, where the connection announces its close.
      if (conn != nullptr) {
        dial.end_ = Adopt(conn);
      } else {
        dial.end_ = Fail(TakeError(err));
      }
      taken = true;
    }
  }
  if (taken) {
    dial.ended_.notify_all();
    return;
  }
  // Given up: nothing that came of it is anyone's.
  if (conn != nullptr) CloseUnwanted(conn);
  if (err != nullptr) g_error_free(err);
}

Result<std::shared_ptr<Connection>> Connection::Dialling::Wait() {
  std::unique_lock lock(mu_);
  if (!ended_.wait_until(lock, deadline_, [&] { return end_.has_value(); })) {
    end_ = Fail(Wrap(fmt::format("bus {}", GoQuote(address_)), ErrDialTimedOut()));
    lock.unlock();
    // GDBus stops connecting, authenticating or waiting for Hello, and ends the dial in Done.
    g_cancellable_cancel(cancel_);
    ended_.notify_all();
    lock.lock();
  }
  return *end_;
}

std::optional<Result<std::shared_ptr<Connection>>> Connection::Dialling::Ended() {
  std::lock_guard lock(mu_);
  return end_;
}

Result<std::shared_ptr<Connection>> Connection::Dial(std::string_view address) {
  auto dial = Dialling::Start(std::string(address), kDialTimeout);
  if (!dial) return Fail(dial.error());
  return (*dial)->Wait();
}

Result<std::shared_ptr<Connection>> Connection::Shared(int bus_type) {
  struct Slot {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Dialling> dial;  // in flight, or ended and not taken yet

    // Takes the end of a dial that has ended: its connection is the shared one from then on;
    // after a failure the next ask dials again.
    void Settle() {
      if (!dial) return;
      auto end = dial->Ended();
      if (!end) return;
      if (*end) conn = **end;
      dial.reset();
    }
  };
  static std::mutex mu;
  static auto* slots = new std::unordered_map<int, Slot>();
  std::shared_ptr<Dialling> dial;
  {
    std::lock_guard lock(mu);
    Slot& slot = (*slots)[bus_type];
    slot.Settle();
    if (slot.conn && !slot.conn->Lost()) return slot.conn;
    if (!slot.dial) {
      // Dialled at the bus's address as it reads now, rather than through GLib's own shared
      // connection, which stays lost once the bus went away.
      GError* err = nullptr;
      char* address =
          g_dbus_address_get_for_bus_sync(static_cast<GBusType>(bus_type), nullptr, &err);
      if (address == nullptr) return Fail(TakeError(err));
      auto started = Dialling::Start(address, kDialTimeout);
      g_free(address);
      if (!started) return Fail(started.error());
      slot.dial = std::move(*started);
    }
    dial = slot.dial;
  }
  auto end = dial->Wait();
  std::lock_guard lock(mu);
  (*slots)[bus_type].Settle();
  return end;
}

Result<std::shared_ptr<Connection>> Connection::System() { return Shared(G_BUS_TYPE_SYSTEM); }

Result<std::shared_ptr<Connection>> Connection::Session() { return Shared(G_BUS_TYPE_SESSION); }

}  // namespace vendaro::platform::bus
