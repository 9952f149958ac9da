// A D-Bus connection over GDBus: shared per bus or private, names, exported objects, signals
// and outgoing calls. Safe for use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/bus/admission.hpp"
#include "internal/platform/bus/object.hpp"
#include "internal/platform/bus/reply_places.hpp"
#include "internal/platform/bus/variant.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace vendaro::platform::bus {

inline constexpr std::string_view kBusName = "org.freedesktop.DBus";
inline constexpr std::string_view kBusPath = "/org/freedesktop/DBus";
inline constexpr std::string_view kBusInterface = "org.freedesktop.DBus";

// The largest message the bus daemon passes on (its max_message_size, which the system bus's
// configuration leaves at the built-in default); a larger one makes it drop the sender's
// connection. A reply whose body does not fit with room for its header is answered with an
// error instead.
inline constexpr size_t kMaxMessageBytes = size_t{32} << 20;
inline constexpr size_t kMaxReplyBodyBytes = kMaxMessageBytes - (size_t{64} << 10);

// How long a dial may take, from the connect to the bus's answer to Hello. A bus that takes the
// connection and then says nothing fails the dial with ErrDialTimedOut once it has passed. Long
// enough for a bus daemon on a machine that is still starting up, or heavily loaded: the loop
// thread serves on meanwhile, only the caller waits.
inline constexpr std::chrono::seconds kDialTimeout{20};
const Error& ErrDialTimedOut();  // "dial timed out", wrapped as "bus <address>: dial timed out"

// Replies of the bus daemon's RequestName.
enum class RequestNameReply : uint32_t {
  kPrimaryOwner = 1,
  kInQueue = 2,
  kExists = 3,
  kAlreadyOwner = 4,
};

// A signal as it reached the connection.
struct Signal {
  std::string sender;  // unique name of the sender (or "org.freedesktop.DBus")
  std::string path;
  std::string interface;
  std::string member;
  Variant body;
};

// Which signals a subscription receives; an empty field matches anything.
struct SignalMatch {
  // A unique name, "org.freedesktop.DBus" or a well-known name (then the name's current owner).
  // Signals from any other sender are never delivered, also those sent to us directly.
  std::string sender{};
  std::string path{};
  std::string interface {};
  std::string member{};
  std::string arg0{};
};

// Runs on the loop thread; must be short.
using SignalHandler = std::function<void(const Signal&)>;

// The calls of a connection under way (connection.cpp).
struct CallsUnderWay;

class Connection {
 public:
  // The process's shared connection to the system or session bus, found by the standard
  // address rules (DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS, ...). Every call returns
  // the same connection, also after Close; once it was lost (the bus went away), the next
  // call connects afresh and that connection is the shared one from then on. Callers that
  // ask while a dial is in flight wait for that one dial; one that failed is made again at the
  // next call.
  static Result<std::shared_ptr<Connection>> System();
  static Result<std::shared_ptr<Connection>> Session();
  // A private connection to the message bus at address, authenticated and registered, within
  // kDialTimeout. The loop thread only starts the dial and takes its end, so it serves every
  // other connection meanwhile; a dial asked for on the loop thread itself is refused.
  static Result<std::shared_ptr<Connection>> Dial(std::string_view address);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Our unique name, such as ":1.7".
  std::string UniqueName() const;

  // Asks for a well-known name without queueing (flag DO_NOT_QUEUE).
  Result<RequestNameReply> RequestName(std::string_view name);
  Status ReleaseName(std::string_view name);

  // Serves iface at path until Unexport; each call runs its handler on a task of its own
  // (a worker of the process's pool of call tasks, TaskPool::Calls), a quick member's on the bus
  // library's I/O thread as the call arrives (on the loop thread when the call names no interface).
  // Calls are taken, admitted and handed to their task on the I/O thread as they arrive; only a
  // call that names no interface, or whose caller's user is not known yet, goes by the loop thread.
  // The bus library answers unknown members and bodies that do not match a method's input
  // signature with the standard D-Bus errors before any handler runs.
  // A call on the pool of call tasks whose member answered its last call with a large reply
  // (kLargeReplyBytes or more) first takes one of its user's places for large replies
  // (ReplyPlaces), which it holds until its reply has been written.
  Result<uint64_t> Export(std::string_view path, const Interface& iface);
  // Admits the calls of the objects exported from now on by the caller's user: at most
  // limits' bound of one user's calls are in flight and queued at once, across those
  // objects; a call beyond it is answered at once with "too many requests".
  void LimitCalls(CallLimits limits);
  void Unexport(uint64_t id);

  // Sends a signal; an empty destination broadcasts it.
  Status Emit(std::string_view destination, std::string_view path, std::string_view interface,
              std::string_view member, const Variant& body);

  // Calls a method and waits for its reply while ctx runs: without a deadline the call waits
  // for as long as it takes. reply_type ("(s)") is checked when not empty. A D-Bus error reply
  // gives an Error with the remote message as its text and the error name as its payload.
  Result<Variant> Call(const Context& ctx, std::string_view destination, std::string_view path,
                       std::string_view interface, std::string_view member, const Variant& args,
                       std::string_view reply_type = "");

  Result<uint64_t> Subscribe(const SignalMatch& match, SignalHandler handler);
  void Unsubscribe(uint64_t id);

  // Ends the context of every incoming call, those being handled and those still to come
  // (see Call::ctx); the connection itself stays open, so their answers still go out.
  void EndCalls();

  // Ends the calls' contexts, waits a bounded while for the replies of the calls under way,
  // sends what is queued and closes the connection; later calls fail, signals are not sent.
  Status Close();
  bool Closed() const;
  // Closed other than through Close: the bus went away or dropped us.
  bool Lost() const;

  // Runs fn once, on the loop thread, when the connection closes other than through Close
  // (the bus went away or dropped us); at once when that has already happened.
  void OnLost(std::function<void()> fn);

  // The GDBus connection, for what this layer does not cover.
  GDBusConnection* Raw() const { return conn_; }

 private:
  // A dial in flight (dial.hpp).
  class Dialling;

  explicit Connection(GDBusConnection* conn);
  static std::shared_ptr<Connection> Adopt(GDBusConnection* conn);
  static Result<std::shared_ptr<Connection>> Shared(int bus_type);

  GDBusConnection* conn_;
  // The context of every incoming call, and what ends it.
  Context calls_;
  std::function<void()> end_calls_;
  // The calls handed to their task and not answered yet.
  std::shared_ptr<CallsUnderWay> under_way_;
  // Room for large replies not written yet, across the connection's objects.
  std::shared_ptr<ReplyPlaces> places_ = std::make_shared<ReplyPlaces>();
  // The message filter that takes an exported object's calls as they arrive, by registration
  // id.
  std::mutex filters_mu_;
  std::unordered_map<uint64_t, unsigned> filters_;
  std::shared_ptr<Admission> admission_;  // guarded by filters_mu_
  // Set when Close begins: a close that follows is ours, not a loss.
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  // Set once Close has returned: GDBus raises its own flag from the worker thread, a moment
  // after close_sync may already have come back.
  std::atomic<bool> closed_{false};
};

}  // namespace vendaro::platform::bus
