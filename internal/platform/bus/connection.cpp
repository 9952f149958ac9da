#include "internal/platform/bus/connection.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/platform/bus/errors.hpp"
#include "internal/platform/bus/loop.hpp"
#include "internal/platform/bus/reply_places.hpp"
#include "internal/platform/limits.hpp"
#include "internal/platform/pool.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::platform::bus {

// The calls handed to a pool and not answered yet, across a connection's objects.
struct CallsUnderWay {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t count = 0;
};

namespace {

// How long a close waits for the replies of the calls under way; a handler that ignores
// its ended context is not waited for beyond it.
constexpr auto kCloseCallsBound = std::chrono::seconds(5);

// The text GDBus itself gives for calls on a closed connection.
Error ErrConnectionClosed() { return Error("The connection is closed"); }

// ---- exported objects ----

// Set on a thread while it runs a call's task.
thread_local bool in_call_task = false;
// What the handler running on this thread keeps until its reply is sent (KeepUntilReplied).
thread_local std::vector<std::shared_ptr<void>>* kept_until_replied = nullptr;

struct ExportedObject {
  ExportedObject(Context c, std::shared_ptr<CallsUnderWay> u, std::shared_ptr<ReplyPlaces> r,
                 std::string p, std::string i)
      : calls(std::move(c)),
        under_way(std::move(u)),
        places(std::move(r)),
        path(std::move(p)),
        interface(std::move(i)) {}
  Context calls;  // the connection's context of incoming calls
  std::shared_ptr<CallsUnderWay> under_way;
  std::shared_ptr<ReplyPlaces> places;  // the connection's room for large replies, by user
  const std::string path;
  const std::string interface;
  std::unordered_map<std::string, Handler> handlers;
  // Every member by name, with the type of its arguments ("()", "(s)").
  std::unordered_map<std::string, std::string> in_types;
  std::unordered_set<std::string> quick;
  std::unordered_set<std::string> light;
  // The members run on the call pool, each with whether its last reply was large: its next
  // call takes one of its user's places for large replies.
  mutable std::unordered_map<std::string, std::atomic<bool>> large_replies;
  std::shared_ptr<Admission> admission;  // none: every call is taken
};

// Light members' tasks: they never wait on anyone, so a few workers keep up with many calls.
TaskPool& LightPool() {
  static auto* pool = [] {
    const std::size_t cpus = std::max(2u, std::thread::hardware_concurrency());
    return new TaskPool(PoolOptions{.min_workers = 1, .max_workers = 2 * cpus});
  }();
  return *pool;
}

// The D-Bus error name and message of a failed call.
std::pair<std::string, std::string> ErrorReply(const Error& err) {
  // Only the error's own name counts: a wrapped cause (a failed call to another service)
  // does not lend the reply its name.
  const auto* named = std::any_cast<ErrorName>(&err.Payload());
  std::string name = named != nullptr ? named->name : std::string(kErrorFailed);
  // The message is a D-Bus string: a stray byte from a tool's output must not cost the text.
  return {std::move(name), ToValidUTF8(err.What())};
}

// The answer as it may go on the bus: a body too large for it is an error.
Result<Variant> Fitting(Result<Variant> result) {
  if (!result || result->get() == nullptr) return result;
  const size_t size = g_variant_get_size(result->get());
  if (size <= kMaxReplyBodyBytes) return result;
  return Fail(
      Errorf("reply too large for the bus: {} bytes, at most {}", size, kMaxReplyBodyBytes));
}

// Sends a call's answer, holding place (when there is one) until the answer has been written;
// runs once for each call.
using Replier = std::function<void(const Result<Variant>&, ReplyPlaces::Place place)>;

// A call taken from the connection as it arrived, answered with a message of our own.
class Incoming {
 public:
  Incoming(GDBusConnection* conn, GDBusMessage* msg)
      : conn_(G_DBUS_CONNECTION(g_object_ref(conn))), msg_(G_DBUS_MESSAGE(g_object_ref(msg))) {}
  ~Incoming() {
    g_object_unref(msg_);
    g_object_unref(conn_);
  }
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  void Reply(const Result<Variant>& result, ReplyPlaces::Place place) const {
    if ((g_dbus_message_get_flags(msg_) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0) return;
    GDBusMessage* reply = nullptr;
    if (result) {
      reply = g_dbus_message_new_method_reply(msg_);
      if (result->get() != nullptr) g_dbus_message_set_body(reply, result->get());
    } else {
      const auto [name, text] = ErrorReply(result.error());
      reply = g_dbus_message_new_method_error_literal(msg_, name.c_str(), text.c_str());
    }
    if (place) {
      // The connection lets go of the message once it has written it, or dropped it.
      g_object_set_data_full(G_OBJECT(reply), "vendaro-reply-place",
                             new ReplyPlaces::Place(std::move(place)),
                             [](gpointer p) { delete static_cast<ReplyPlaces::Place*>(p); });
    }
    // A connection that closed meanwhile takes no reply; the caller hears of the close.
    g_dbus_connection_send_message(conn_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }

 private:
  GDBusConnection* conn_;
  GDBusMessage* msg_;
};

void Reply(GDBusMethodInvocation* inv, const Result<Variant>& result) {
  if (result) {
    g_dbus_method_invocation_return_value(inv, result->get());
    return;
  }
  const auto [name, text] = ErrorReply(result.error());
  g_dbus_method_invocation_return_dbus_error(inv, name.c_str(), text.c_str());
}

// The handler's answer; an exception it throws is its error.
Result<Variant> Handle(const ExportedObject& obj, const Call& call) {
  try {
    auto it = obj.handlers.find(call.member);
    if (it == obj.handlers.end()) {
      return Fail(NamedError("org.freedesktop.DBus.Error.UnknownMethod",
                             fmt::format("No such method {}", GoQuote(call.member))));
    }
    return it->second(call);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  } catch (...) {
    return Fail("internal error");
  }
}

void Dispatch(const ExportedObject& obj, const Call& call, const Replier& reply) {
  size_t reply_bytes = 0;
  {
    auto large = obj.large_replies.find(call.member);
    const bool sized = large != obj.large_replies.end();
    ReplyPlaces::Place place;
    if (sized && large->second.load(std::memory_order_relaxed))
      place = obj.places->Take(call.ctx, call.uid);
    std::vector<std::shared_ptr<void>> kept;  // let go of once the reply is out
    auto* const outer = std::exchange(kept_until_replied, &kept);
    Result<Variant> result = Handle(obj, call);
    kept_until_replied = outer;
    if (result && result->get() != nullptr) reply_bytes = g_variant_get_size(result->get());
    if (sized && result) {
      large->second.store(reply_bytes >= kLargeReplyBytes, std::memory_order_relaxed);
    }
    reply(Fitting(std::move(result)), std::move(place));
  }
  // The reply's text and the records it was made from are gone now.
  TrimWhenIdle(reply_bytes);
}

// Runs call on its member's pool once its caller's user has a place there, or refuses it.
// With known_only, a call whose caller's user is not known yet is left alone (false).
bool Admit(const std::shared_ptr<ExportedObject>& obj, Call call, Replier reply, bool known_only) {
  const std::string caller = call.sender;
  auto refuse = [reply](const Error& err) { reply(Fail(err), nullptr); };
  Admission::Admitted start = [obj, call = std::move(call), reply](
                                  std::optional<uid_t> uid, Admission::Ticket ticket) mutable {
    call.uid = uid;
    TaskPool& pool = obj->light.contains(call.member) ? LightPool() : TaskPool::Calls();
    CallsUnderWay& under_way = *obj->under_way;
    {
      std::lock_guard lock(under_way.mu);
      ++under_way.count;
    }
    // Counted until its reply is out, so that a close waits for it.
    auto answered = [obj] {
      CallsUnderWay& u = *obj->under_way;
      std::lock_guard lock(u.mu);
      if (--u.count == 0) u.idle.notify_all();
    };
    // The ticket goes with the task, once the reply is out.
    auto queued =
        pool.Submit([obj, call = std::move(call), reply, answered, ticket = std::move(ticket)] {
          in_call_task = true;
          Dispatch(*obj, call, reply);
          in_call_task = false;
          answered();
        });
    if (!queued) {
      reply(Fail(queued.error()), nullptr);
      answered();
    }
  };
  if (!obj->admission) {
    start(std::nullopt, nullptr);
    return true;
  }
  if (known_only) return obj->admission->AdmitKnown(caller, start, refuse);
  obj->admission->Admit(caller, std::move(start), std::move(refuse));
  return true;
}

}  // namespace

void KeepUntilReplied(std::shared_ptr<void> made_from) {
  if (kept_until_replied != nullptr) kept_until_replied->push_back(std::move(made_from));
}

namespace {

// GDBus's own dispatch, on the loop thread: calls that the filter below left alone.
void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                  const gchar* member, GVariant* params, GDBusMethodInvocation* inv,
                  gpointer user_data) {
  auto obj = *static_cast<std::shared_ptr<ExportedObject>*>(user_data);
  Call call{sender != nullptr ? sender : "", path, iface, member, Variant::Borrow(params)};
  call.ctx = obj->calls;
  // GDBus makes this reply's message itself: a place is given back once it is handed over.
  Replier reply = [inv](const Result<Variant>& result, const ReplyPlaces::Place&) {
    Reply(inv, result);
  };
  if (obj->quick.contains(call.member)) {
    Dispatch(*obj, call, reply);
    return;
  }
  Admit(obj, std::move(call), std::move(reply), false);
}

void FreeExported(gpointer data) { delete static_cast<std::shared_ptr<ExportedObject>*>(data); }

// Calls of an exported object are taken where the message arrives, on GDBus's I/O thread, the
// way GDBus answers org.freedesktop.DBus.Peer itself: no hop to the loop thread, so neither a
// busy loop nor another user's flood in front of it there holds them up. A quick member is
// answered there; any other call is admitted or refused there and handed to its pool. A call
// that does not match a member exactly (another path or interface, no interface, arguments of
// another type) goes on to the ordinary dispatch, which gives the standard errors, and so does
// one whose caller's user the bus has not told yet, which is asked for it there.
GDBusMessage* TakeCall(GDBusConnection* conn, GDBusMessage* msg, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return msg;
  }
  const auto& obj = *static_cast<const std::shared_ptr<ExportedObject>*>(data);
  const char* path = g_dbus_message_get_path(msg);
  const char* iface = g_dbus_message_get_interface(msg);
  const char* member = g_dbus_message_get_member(msg);
  if (path == nullptr || iface == nullptr || member == nullptr || obj->path != path ||
      obj->interface != iface) {
    return msg;
  }
  auto in_type = obj->in_types.find(member);
  if (in_type == obj->in_types.end()) return msg;
  GVariant* body = g_dbus_message_get_body(msg);
  const char* type = body != nullptr ? g_variant_get_type_string(body) : "()";
  if (in_type->second != type) return msg;

  const char* sender = g_dbus_message_get_sender(msg);
  Call call{sender != nullptr ? sender : "", path, iface, member,
            body != nullptr ? Variant::Borrow(body) : Variant::Tuple({})};
  call.ctx = obj->calls;
  auto taken = std::make_shared<Incoming>(conn, msg);
  Replier reply = [taken](const Result<Variant>& result, ReplyPlaces::Place place) {
    taken->Reply(result, std::move(place));
  };
  if (obj->quick.contains(call.member)) {
    Dispatch(*obj, call, reply);
  } else if (!Admit(obj, std::move(call), std::move(reply), true)) {
    return msg;
  }
  g_object_unref(msg);
  return nullptr;
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {nullptr}};

// The argument elements of one method, from its signature.
Result<std::string> ArgsXml(std::string_view signature, std::string_view direction) {
  std::string tuple = "(" + std::string(signature) + ")";
  if (!g_variant_type_string_is_valid(tuple.c_str())) {
    return Fail(Errorf("invalid signature {}", GoQuote(signature)));
  }
  std::string out;
  const auto* type = reinterpret_cast<const GVariantType*>(tuple.c_str());
  for (const GVariantType* t = g_variant_type_first(type); t != nullptr;
       t = g_variant_type_next(t)) {
    std::string one(g_variant_type_peek_string(t), g_variant_type_get_string_length(t));
    out += fmt::format("<arg type=\"{}\" direction=\"{}\"/>", one, direction);
  }
  return out;
}

Result<std::string> InterfaceXml(const Interface& iface) {
  std::string xml = fmt::format("<node><interface name=\"{}\">", iface.name);
  for (const Method& m : iface.methods) {
    if (!g_dbus_is_member_name(m.name.c_str())) {
      return Fail(Errorf("invalid member name {}", GoQuote(m.name)));
    }
    auto in = ArgsXml(m.in, "in");
    if (!in) return Fail(in.error());
    auto out = ArgsXml(m.out, "out");
    if (!out) return Fail(out.error());
    xml += fmt::format("<method name=\"{}\">{}{}</method>", m.name, *in, *out);
  }
  xml += "</interface></node>";
  return xml;
}

// ---- signal subscriptions ----

struct SubscriptionData {
  std::string exact_sender;  // set for unique names and the bus itself
  SignalHandler handler;
};

void OnSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
              const gchar* member, GVariant* params, gpointer user_data) {
  auto* data = static_cast<SubscriptionData*>(user_data);
  std::string from = sender != nullptr ? sender : "";
  if (!data->exact_sender.empty() && from != data->exact_sender) return;
  Signal sig{from, path != nullptr ? path : "", iface != nullptr ? iface : "",
             member != nullptr ? member : "", Variant::Borrow(params)};
  try {
    data->handler(sig);
  } catch (...) {
    // A failing handler must not take the loop down.
  }
}

void FreeSubscription(gpointer data) { delete static_cast<SubscriptionData*>(data); }

const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// ---- loss of the connection ----

struct LostHook {
  std::shared_ptr<std::atomic<bool>> closing;
  std::function<void()> fn;
  std::once_flag once;
};

void RunLost(LostHook& hook) {
  if (hook.closing->load()) return;
  std::call_once(hook.once, [&] {
    try {
      hook.fn();
    } catch (...) {
      // A failing hook must not take the loop down.
    }
  });
}

void OnClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  RunLost(*static_cast<LostHook*>(data));
}

void FreeLostHook(gpointer data, GClosure*) { delete static_cast<LostHook*>(data); }

}  // namespace

Connection::Connection(GDBusConnection* conn)
    : conn_(conn), calls_(Context::Background()), under_way_(std::make_shared<CallsUnderWay>()) {
  auto [calls, end] = WithCancel(Context::Background());
  calls_ = calls;
  end_calls_ = end;
  // Start the loop before anything is registered on it.
  (void)LoopContext();
}

Connection::~Connection() {
  if (!g_dbus_connection_is_closed(conn_)) g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

std::shared_ptr<Connection> Connection::Adopt(GDBusConnection* conn) {
  auto adopted = std::shared_ptr<Connection>(new Connection(conn));
  // Nobody can answer a call once the connection is gone.
  adopted->OnLost(adopted->end_calls_);
  return adopted;
}

std::string Connection::UniqueName() const {
  const char* name = g_dbus_connection_get_unique_name(conn_);
  return name != nullptr ? name : "";
}

Result<RequestNameReply> Connection::RequestName(std::string_view name) {
  constexpr uint32_t kDoNotQueue = 4;
  auto reply = Call(Context::Background(), kBusName, kBusPath, kBusInterface, "RequestName",
                    Variant::Tuple({Variant::String(name), Variant::Uint32(kDoNotQueue)}), "(u)");
  if (!reply) return Fail(reply.error());
  return static_cast<RequestNameReply>(reply->At(0).AsUint32().value_or(0));
}

Status Connection::ReleaseName(std::string_view name) {
  auto reply = Call(Context::Background(), kBusName, kBusPath, kBusInterface, "ReleaseName",
                    Variant::Tuple({Variant::String(name)}), "(u)");
  if (!reply) return Fail(reply.error());
  return Ok();
}

Result<uint64_t> Connection::Export(std::string_view path, const Interface& iface) {
  auto xml = InterfaceXml(iface);
  if (!xml) return Fail(xml.error());
  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml->c_str(), &err);
  if (node == nullptr) return Fail(TakeError(err));
  std::string object_path(path);
  auto obj = std::make_shared<ExportedObject>(calls_, under_way_, places_, object_path, iface.name);
  for (const Method& m : iface.methods) {
    obj->handlers[m.name] = m.handler;
    obj->in_types[m.name] = "(" + m.in + ")";
    if (m.quick) obj->quick.insert(m.name);
    if (m.light) obj->light.insert(m.name);
    // Light members never wait behind other calls, and their replies are small.
    if (!m.quick && !m.light) obj->large_replies.try_emplace(m.name, false);
  }
  {
    std::lock_guard lock(filters_mu_);
    obj->admission = admission_;
  }
  guint id = 0;
  RunOnLoop([&] {
    id = g_dbus_connection_register_object(conn_, object_path.c_str(), node->interfaces[0],
                                           &kVTable, new std::shared_ptr<ExportedObject>(obj),
                                           FreeExported, &err);
  });
  g_dbus_node_info_unref(node);
  if (id == 0) return Fail(TakeError(err));
  // Added on the loop, whose context later runs the filter's destroy notification.
  guint filter = 0;
  RunOnLoop([&] {
    filter = g_dbus_connection_add_filter(conn_, TakeCall, new std::shared_ptr<ExportedObject>(obj),
                                          FreeExported);
  });
  std::lock_guard lock(filters_mu_);
  filters_[id] = filter;
  return id;
}

void Connection::LimitCalls(CallLimits limits) {
  std::lock_guard lock(filters_mu_);
  admission_ = std::make_shared<Admission>(conn_, limits);
}

void Connection::Unexport(uint64_t id) {
  {
    std::lock_guard lock(filters_mu_);
    if (auto it = filters_.find(id); it != filters_.end()) {
      g_dbus_connection_remove_filter(conn_, it->second);
      filters_.erase(it);
    }
  }
  g_dbus_connection_unregister_object(conn_, static_cast<guint>(id));
}

Status Connection::Emit(std::string_view destination, std::string_view path,
                        std::string_view interface, std::string_view member, const Variant& body) {
  if (Closed()) return Fail(ErrConnectionClosed());
  std::string dest(destination), p(path), i(interface), m(member);
  GError* err = nullptr;
  if (!g_dbus_connection_emit_signal(conn_, OrNull(dest), p.c_str(), i.c_str(), m.c_str(),
                                     body.get(), &err)) {
    return Fail(TakeError(err));
  }
  return Ok();
}

Result<Variant> Connection::Call(const Context& ctx, std::string_view destination,
                                 std::string_view path, std::string_view interface,
                                 std::string_view member, const Variant& args,
                                 std::string_view reply_type) {
  if (auto done = ctx.Err()) return Fail(*done);
  if (Closed()) return Fail(ErrConnectionClosed());
  std::string dest(destination), p(path), i(interface), m(member), rt(reply_type);
  if (!rt.empty() && !g_variant_type_string_is_valid(rt.c_str())) {
    return Fail(Errorf("invalid reply type {}", GoQuote(rt)));
  }
  int timeout_ms = G_MAXINT;
  if (auto left = ctx.Remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 1, G_MAXINT - 1));
  }
  GCancellable* cancel = g_cancellable_new();
  GVariant* reply = nullptr;
  GError* err = nullptr;
  {
    std::stop_callback on_stop(ctx.StopToken(), [cancel] { g_cancellable_cancel(cancel); });
    reply = g_dbus_connection_call_sync(
        conn_, OrNull(dest), p.c_str(), i.c_str(), m.c_str(), args.get(),
        rt.empty() ? nullptr : reinterpret_cast<const GVariantType*>(rt.c_str()),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancel, &err);
  }
  g_object_unref(cancel);
  if (reply != nullptr) return Variant(reply);
  if (auto done = ctx.Err()) {
    g_error_free(err);
    return Fail(*done);
  }
  if (ctx.Deadline() && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    g_error_free(err);
    return Fail(ErrDeadlineExceeded());
  }
  return Fail(TakeError(err));
}

Result<uint64_t> Connection::Subscribe(const SignalMatch& match, SignalHandler handler) {
  auto* data = new SubscriptionData{};
  if (match.sender == kBusName || g_dbus_is_unique_name(match.sender.c_str())) {
    data->exact_sender = match.sender;
  }
  data->handler = std::move(handler);
  guint id = 0;
  RunOnLoop([&] {
    id = g_dbus_connection_signal_subscribe(conn_, OrNull(match.sender), OrNull(match.interface),
                                            OrNull(match.member), OrNull(match.path),
                                            OrNull(match.arg0), G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
                                            data, FreeSubscription);
  });
  if (id == 0) return Fail("signal subscription refused");
  return id;
}

void Connection::Unsubscribe(uint64_t id) {
  g_dbus_connection_signal_unsubscribe(conn_, static_cast<guint>(id));
}

void Connection::EndCalls() { end_calls_(); }

Status Connection::Close() {
  EndCalls();
  if (Closed()) return Ok();
  {
    // The calls just ended still answer: their replies go out before the close. A close
    // from within a call's own task does not wait for that call.
    std::unique_lock lock(under_way_->mu);
    const std::size_t self = in_call_task ? 1 : 0;
    under_way_->idle.wait_for(lock, kCloseCallsBound, [&] { return under_way_->count <= self; });
  }
  closing_->store(true);
  GError* err = nullptr;
  // GDBus drops what is still queued when it closes; what was sent goes out first.
  (void)g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  bool closed = g_dbus_connection_close_sync(conn_, nullptr, &err);
  closed_ = true;
  if (!closed) return Fail(TakeError(err));
  return Ok();
}

bool Connection::Closed() const { return closed_ || g_dbus_connection_is_closed(conn_); }

bool Connection::Lost() const { return !closing_->load() && g_dbus_connection_is_closed(conn_); }

void Connection::OnLost(std::function<void()> fn) {
  auto* hook = new LostHook{closing_, std::move(fn), {}};
  RunOnLoop([&] {
    // Connected on the loop, where the close is announced: a close is either seen here
    // already or announced to the handler afterwards.
    g_signal_connect_data(conn_, "closed", G_CALLBACK(OnClosed), hook, FreeLostHook,
                          static_cast<GConnectFlags>(0));
    if (g_dbus_connection_is_closed(conn_)) RunLost(*hook);
  });
}

}  // namespace vendaro::platform::bus
