#include "internal/adapter/dbus/system/members.hpp"

namespace vendaro::dbus::system {

namespace bus = platform::bus;
using platform::Fail;
using platform::Result;

bus::Method Member(std::string name, std::string in, std::string out, Body body,
                   std::shared_ptr<Authorizer> authz, std::string action) {
  auto handler = [body = std::move(body), authz = std::move(authz),
                  action = std::move(action)](const bus::Call& call) -> Result<bus::Variant> {
    if (!action.empty()) {
      if (auto st = RequireAuthorization(authz, call.sender, action); !st) {
        return Fail(st.error());
      }
    }
    Args args;
    for (size_t i = 0; i < call.body.Size(); ++i) {
      args.push_back(call.body.At(i).AsString().value_or(""));
    }
    return body(args);
  };
  return bus::Method{std::move(name), std::move(in), std::move(out), std::move(handler)};
}

platform::Status RequireAuthorization(const std::shared_ptr<Authorizer>& authz,
                                      const std::string& sender, const std::string& action) {
  if (!authz) return Fail("authorization unavailable");
  return authz->Authorize(sender, action);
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
  return bus::Variant();
}

Result<std::vector<std::string>> decodeIDs(const std::string& text) {
  std::vector<std::string> ids;
  if (auto st = platform::DecodeJson(text, ids); !st) {
    return Fail(platform::Wrap("decode app ids", st.error()));
  }
  return ids;
}

}  // namespace vendaro::dbus::system
