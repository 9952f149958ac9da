/*
 * Builds clients for the system daemon's main and OS-image objects, and implements the request
 * path they share. Each request goes through call, which sends one method call to the target's
 * service, object and interface on the client's connection. The helpers text, boolean and raw then
 * read the single reply value, or only check for success. The typed helpers add the operation's
 * label to a failure, while raw passes the daemon's error on unchanged. The OS client's requests
 * go through text and the header's decoded template.
 */
#include "pkg/vendaroapi/client/client.hpp"

#include "internal/platform/bus/errors.hpp"
#include "internal/platform/json.hpp"

namespace vendaro::api::client {

namespace bus = platform::bus;
using platform::Error;
using platform::Fail;
using platform::Result;

// Both targets share the well-known name and the system bus; only the object path and interface
// differ.
target SystemTarget() {
  return {"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System", "io.velmora.Vendaro.System",
          BusKind::kSystem};
}

target SystemOSTarget() {
  return {"io.velmora.Vendaro.System", "/io/velmora/Vendaro/System/OS",
          "io.velmora.Vendaro.System.OS", BusKind::kSystem};
}

namespace {

// A failure reads "connecting to bus: <cause>", which the tests match as a prefix.
Result<std::shared_ptr<bus::Connection>> Connect(BusKind kind) {
  auto conn = kind == BusKind::kSession ? bus::Connection::Session() : bus::Connection::System();
  if (!conn) return Fail(platform::Wrap("connecting to bus", conn.error()));
  return conn;
}

// The daemon's error text, or the error's name when the reply carried no text.
Error CallCause(const Error& err) {
  if (!err.What().empty()) return err;
  // For example, an error named org.example.Error.Quiet with empty text becomes that name, so
  // Install reports "install: org.example.Error.Quiet".
  if (auto name = bus::ErrorNameOf(err)) return Error::WithCause(*name, err);
  return err;
}

}  // namespace

Result<std::shared_ptr<SystemClient>> NewSystemClient() {
  auto conn = Connect(SystemTarget().bus);
  // Connect has already wrapped the error, so it is passed on as is to avoid a doubled prefix.
  if (!conn) return Fail(conn.error());
  return NewSystemClientOn(std::move(*conn));
}

Result<std::shared_ptr<SystemOSClient>> NewSystemOSClient() {
  auto conn = Connect(SystemOSTarget().bus);
  if (!conn) return Fail(conn.error());
  return NewSystemOSClientOn(std::move(*conn));
}

std::shared_ptr<SystemClient> NewSystemClientOn(std::shared_ptr<bus::Connection> conn) {
  return std::make_shared<SystemClient>(SystemTarget(), std::move(conn));
}

std::shared_ptr<SystemOSClient> NewSystemOSClientOn(std::shared_ptr<bus::Connection> conn) {
  return std::make_shared<SystemOSClient>(SystemOSTarget(), std::move(conn));
}

// Every request of either client passes through here. reply_type is the reply signature handed to
// the connection, for example "(s)" for one string. The error is replaced via CallCause, so
// wrappers put their label before the daemon's text or error name.
Result<bus::Variant> Client::call(const Ctx& ctx, std::string_view member, const bus::Variant& args,
                                  std::string_view reply_type) {
  auto reply = conn_->Call(ctx, tgt_.serviceName, tgt_.objectPath, tgt_.interfaceName, member, args,
                           reply_type);
  if (!reply) return Fail(CallCause(reply.error()));
  return reply;
}

Result<std::string> Client::text(const Ctx& ctx, std::string_view member, const bus::Variant& args,
                                 std::string_view what) {
  auto reply = call(ctx, member, args, "(s)");
  if (!reply) return Fail(platform::Wrap(what, reply.error()));
  // If the first element is not a string, the result is "" rather than a failure.
  return reply->At(0).AsString().value_or("");
}

Result<bool> Client::boolean(const Ctx& ctx, std::string_view member, const bus::Variant& args,
                             std::string_view what) {
  auto reply = call(ctx, member, args, "(b)");
  if (!reply) return Fail(platform::Wrap(what, reply.error()));
  // A non-boolean first element reads as false rather than failing.
  return reply->At(0).AsBool().value_or(false);
}

platform::Status Client::raw(const Ctx& ctx, std::string_view member, const bus::Variant& args) {
  // "()" expects no reply values. The error carries no operation label, so callers see the
  // daemon's bare text.
  auto reply = call(ctx, member, args, "()");
  if (!reply) return Fail(reply.error());
  return platform::Ok();
}

// Uses the standard Peer interface instead of the target's, so no daemon method runs. A missing
// connection answers false without a call.
bool Client::IsAvailable() {
  if (!conn_) return false;
  return conn_
      ->Call(Ctx::Background(), tgt_.serviceName, tgt_.objectPath, "org.freedesktop.DBus.Peer",
             "Ping", bus::Variant())
      .has_value();
}

// The label is "os " plus the member, for example "os CheckUpgrade", so a bad reply reads "os
// CheckUpgrade unmarshal: ...".
Result<api::OSStatus> SystemOSClient::osStatus(const Ctx& ctx, std::string_view member) {
  return decoded<api::OSStatus>(ctx, member, bus::Variant(), fmt::format("os {}", member));
}

Result<api::OSStatus> SystemOSClient::Status(const Ctx& ctx) { return osStatus(ctx, "Status"); }

Result<api::OSStatus> SystemOSClient::CheckUpgrade(const Ctx& ctx) {
  return osStatus(ctx, "CheckUpgrade");
}

Result<std::string> SystemOSClient::Upgrade(const Ctx& ctx) {
  return text(ctx, "Upgrade", bus::Variant(), "os upgrade");
}

Result<std::string> SystemOSClient::Rollback(const Ctx& ctx) {
  return text(ctx, "Rollback", bus::Variant(), "os rollback");
}

Result<std::string> SystemOSClient::SwitchChannel(const Ctx& ctx, const std::string& channel) {
  return text(ctx, "SwitchChannel", bus::Variant::Tuple({bus::Variant::String(channel)}),
              "os switch channel");
}

}  // namespace vendaro::api::client
