// Reads one JSON request per line from standard input and answers each with one JSON line on
// standard output, over the system bus named by DBUS_SYSTEM_BUS_ADDRESS:
//   {"call":[dest,path,interface,member],"sig":"ss","args":["a","b"]}
//     -> {"ok":true,"values":[...]} or {"ok":false,"name":"...","message":"..."}
//   {"emit":[dest,path,interface,member],"sig":"...","args":[...]}  -> {"ok":true}
//   {"name":true}                                                   ->
//   {"ok":true,"values":[":1.5"]}
//   {"call":[...],"sig":...,"args":[...],"times":n}  sends the call n times at once and
//     answers each as its reply arrives, one line per reply, in the order they came
// Top-level reply values are given as JSON strings, booleans and numbers where they are one,
// else in GVariant's text form.
#include <gio/gio.h>
#include <glib.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "internal/platform/bus/connection.hpp"
#include "internal/platform/bus/errors.hpp"
#include "internal/platform/bus/loop.hpp"
#include "internal/platform/json.hpp"

namespace bus = vendaro::platform::bus;
using vendaro::platform::Json;

namespace {

bus::Variant FromJson(std::string_view type, const Json& v) {
  if (type == "s") return bus::Variant::String(v.get<std::string>());
  if (type == "o") return bus::Variant::ObjectPath(v.get<std::string>());
  if (type == "b") return bus::Variant::Bool(v.get<bool>());
  if (type == "u") return bus::Variant::Uint32(v.get<uint32_t>());
  if (type == "i") return bus::Variant::Int32(v.get<int32_t>());
  if (type == "x") return bus::Variant::Int64(v.get<int64_t>());
  if (type == "d") return bus::Variant::Double(v.get<double>());
  if (type == "as") return bus::Variant::StringList(v.get<std::vector<std::string>>());
  throw std::runtime_error("unsupported type " + std::string(type));
}

bus::Variant Body(const Json& req) {
  std::string sig = "(" + req.value("sig", std::string()) + ")";
  if (sig == "()" && !req.contains("args")) return bus::Variant();
  const Json& args = req.at("args");
  std::vector<bus::Variant> items;
  size_t i = 0;
  const auto* tuple = reinterpret_cast<const GVariantType*>(sig.c_str());
  for (const GVariantType* t = g_variant_type_first(tuple); t != nullptr;
       t = g_variant_type_next(t), ++i) {
    std::string one(g_variant_type_peek_string(t), g_variant_type_get_string_length(t));
    items.push_back(FromJson(one, args.at(i)));
  }
  return bus::Variant::Tuple(items);
}

Json ToJson(const bus::Variant& v) {
  if (auto s = v.AsString()) return *s;
  if (auto b = v.AsBool()) return *b;
  if (auto u = v.AsUint32()) return *u;
  if (auto d = v.AsDouble()) return *d;
  return v.Print();
}

Json Answered(const vendaro::platform::Result<bus::Variant>& reply) {
  if (!reply) {
    return Json{{"ok", false},
                {"name", bus::ErrorNameOf(reply.error()).value_or("")},
                {"message", reply.error().What()}};
  }
  Json values = Json::array();
  for (size_t i = 0; i < reply->Size(); ++i) values.push_back(ToJson(reply->At(i)));
  return Json{{"ok", true}, {"values", values}};
}

Json Handle(bus::Connection& conn, const Json& req) {
  if (req.contains("name")) return Json{{"ok", true}, {"values", Json::array({conn.UniqueName()})}};
  bool emit = req.contains("emit");
  const Json& target = emit ? req.at("emit") : req.at("call");
  auto dest = target.at(0).get<std::string>(), path = target.at(1).get<std::string>(),
       iface = target.at(2).get<std::string>(), member = target.at(3).get<std::string>();
  if (emit) {
    auto st = conn.Emit(dest, path, iface, member, Body(req));
    if (!st) return Json{{"ok", false}, {"name", ""}, {"message", st.error().What()}};
    return Json{{"ok", true}};
  }
  return Answered(
      conn.Call(vendaro::platform::Context::Background(), dest, path, iface, member, Body(req)));
}

std::mutex out_mu;

void Answer(const Json& out) {
  std::lock_guard lock(out_mu);
  std::cout << vendaro::platform::DumpJson(out) << std::endl;
}

void OnReply(GObject* source, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (reply != nullptr) {
    Answer(Answered(bus::Variant(reply)));
    return;
  }
  std::string name;
  if (g_dbus_error_is_remote_error(err)) {
    gchar* remote = g_dbus_error_get_remote_error(err);
    if (remote != nullptr) name = remote;
    g_free(remote);
    g_dbus_error_strip_remote_error(err);
  }
  Answer(Json{{"ok", false}, {"name", name}, {"message", err->message}});
  g_error_free(err);
}

// Sends the call times times at once, without waiting: each reply is answered as it comes in,
// on the loop thread. Calls that are never answered wait as long as the process lives.
void Send(bus::Connection& conn, const Json& req, int times) {
  const Json& target = req.at("call");
  auto dest = target.at(0).get<std::string>(), path = target.at(1).get<std::string>(),
       iface = target.at(2).get<std::string>(), member = target.at(3).get<std::string>();
  const bus::Variant body = Body(req);
  bus::RunOnLoop([&] {
    for (int i = 0; i < times; ++i) {
      g_dbus_connection_call(conn.Raw(), dest.empty() ? nullptr : dest.c_str(), path.c_str(),
                             iface.c_str(), member.c_str(), body.get(), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, OnReply, nullptr);
    }
  });
}

}  // namespace

int main() {
  auto conn = bus::Connection::System();
  if (!conn) {
    std::cerr << "connect: " << conn.error().What() << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    Json req;
    int times = 1;
    try {
      req = Json::parse(line);
      times = req.value("times", 1);
    } catch (const std::exception& e) {
      Answer(
          Json{{"ok", false}, {"name", ""}, {"message", std::string("bad request: ") + e.what()}});
      continue;
    }
    auto handle = [c = *conn, req] {
      try {
        Answer(Handle(*c, req));
      } catch (const std::exception& e) {
        Answer(Json{
            {"ok", false}, {"name", ""}, {"message", std::string("bad request: ") + e.what()}});
      }
    };
    if (times == 1) {
      handle();
      continue;
    }
    if (req.contains("call")) {
      try {
        Send(**conn, req, times);
      } catch (const std::exception& e) {
        Answer(Json{
            {"ok", false}, {"name", ""}, {"message", std::string("bad request: ") + e.what()}});
      }
      continue;
    }
    for (int i = 0; i < times; ++i) handle();
  }
  std::cout.flush();
  std::_Exit(0);  // calls may still be waiting for their replies
}
