/*
 * Builds bus methods whose arguments are all strings. The gate, when set, runs first with the
 * call's context and sender; then the arguments are read as texts and the body runs. Body-only
 * members are wrapped as caller members that ignore the context, and the result helpers turn
 * facade results into reply bodies or pass their errors on.
 */
#include "internal/adapter/dbus/members.hpp"

namespace vendaro::dbus {

namespace bus = platform::bus;
using platform::Fail;
using platform::Result;

bus::Method Member(std::string name, std::string in, std::string out, CallerBody body, Gate gate) {
  auto handler = [body = std::move(body),
                  gate = std::move(gate)](const bus::Call& call) -> Result<bus::Variant> {
    if (gate) {
      if (auto st = gate(call.ctx, call.sender); !st) return Fail(st.error());
    }
    Args args;
    for (size_t i = 0; i < call.body.Size(); ++i) {
      // An argument that is not a string becomes an empty text instead of failing the call.
      args.push_back(call.body.At(i).AsString().value_or(""));
    }
    // A fresh background context, not the call's, so work the body starts is not cancelled with
    // the call; it still names the caller.
    return body(platform::WithCaller(platform::Context::Background(), CallerOf(call)), args);
  };
  return bus::Method{std::move(name), std::move(in), std::move(out), std::move(handler)};
}

bus::Method Member(std::string name, std::string in, std::string out, Body body, Gate gate) {
  return Member(std::move(name), std::move(in), std::move(out),
                CallerBody([body = std::move(body)](const platform::Context&, const Args& a) {
                  return body(a);
                }),
                std::move(gate));
}

bus::Method LightMember(std::string name, std::string in, std::string out, Body body) {
  auto m = Member(std::move(name), std::move(in), std::move(out), std::move(body));
  m.light = true;
  return m;
}

std::string CallerOf(const bus::Call& call) {
  // A call with uid 1000 gives "uid 1000"; with no uid the caller is empty.
  return call.uid ? "uid " + std::to_string(*call.uid) : std::string();
}

bus::Method PingMember() {
  auto m = Member("Ping", "", "s", [](const Args&) { return TextResult(std::string("pong")); });
  m.quick = true;
  return m;
}

Result<bus::Variant> TextResult(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return bus::Variant::Tuple({bus::Variant::String(*r)});
}

Result<bus::Variant> BoolResult(const Result<bool>& r) {
  if (!r) return Fail(r.error());
  return bus::Variant::Tuple({bus::Variant::Bool(*r)});
}

Result<bus::Variant> NoResult(const platform::Status& st) {
  if (!st) return Fail(st.error());
  // An empty Variant is the reply for members whose out signature is empty.
  return bus::Variant();
}

Result<std::vector<std::string>> decodeIDs(const std::string& text) {
  std::vector<std::string> ids;
  if (auto st = platform::DecodeJson(text, ids, kArgumentBounds); !st) {
    return Fail(platform::Wrap("decode app ids", st.error()));
  }
  return ids;
}

}  // namespace vendaro::dbus
