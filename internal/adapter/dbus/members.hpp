// The pieces every member of the daemons' bus objects is built from: the arguments as texts,
// an optional gate before the work, JSON results and the one error reply form.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/bus/object.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/json.hpp"

namespace vendaro::dbus {

using Args = std::vector<std::string>;
// A member's work: its string arguments in order, its reply body or error.
using Body = std::function<platform::Result<platform::bus::Variant>(const Args&)>;
// A member's work that starts something for its caller (an operation): it gets a context that
// names the caller (see CallerOf) and never ends on its own.
using CallerBody =
    std::function<platform::Result<platform::bus::Variant>(const platform::Context&, const Args&)>;
// Runs with the call's context and the caller's unique name before anything else; a failure
// is the reply.
using Gate =
    std::function<platform::Status(const platform::Context& ctx, const std::string& sender)>;

// A method whose arguments are all strings (in is "", "s", "ss", ...). With a gate, the gate
// runs first, before any argument is looked at.
platform::bus::Method Member(std::string name, std::string in, std::string out, Body body,
                             Gate gate = nullptr);

platform::bus::Method Member(std::string name, std::string in, std::string out, CallerBody body,
                             Gate gate = nullptr);
// The same marked light: it touches no backend, so it never queues behind calls that do.
platform::bus::Method LightMember(std::string name, std::string in, std::string out, Body body);

// Whom a call works for: "uid <n>" for the caller's user, empty when that is unknown.
std::string CallerOf(const platform::bus::Call& call);

// "Ping", answering "pong" on the bus loop thread.
platform::bus::Method PingMember();

// `toJSON`: the JSON text of a value as one string; "marshal: %w" when it cannot be encoded.
// The text is written once, into the buffer that becomes the reply's body, which is sized
// once in the usual case: as large as the last reply of the same type, with room to spare,
// or, for the first, as large as the text is.
template <class T>
platform::Result<platform::bus::Variant> ToJSON(const T& value) {
  static std::atomic<size_t> last_size{0};
  try {
    const size_t hint = last_size.load(std::memory_order_relaxed);
    size_t room = hint + hint / 8;
    if (hint == 0) {
      // The first reply of its type is measured first, so that it too is sized once.
      platform::JsonWriter count;
      platform::WriteValue(count, value);
      room = count.Counted();
    }
    std::string text;
    platform::ReserveText(text, room + 1);  // the 1: the terminating NUL of the body
    platform::JsonWriter w(text);
    platform::WriteValue(w, value);
    last_size.store(text.size(), std::memory_order_relaxed);
    return platform::bus::Variant::TextTuple(std::move(text));
  } catch (const std::exception& e) {
    return platform::Fail(platform::Wrap("marshal", platform::Error(e.what())));
  }
}

// A record or list result, or the error itself. The records are let go of once the reply has
// been sent.
template <class T>
platform::Result<platform::bus::Variant> JSONResult(platform::Result<T>&& r) {
  if (!r) return platform::Fail(r.error());
  auto reply = ToJSON(*r);
  platform::bus::KeepUntilReplied(std::make_shared<T>(std::move(*r)));
  return reply;
}

// A list that is sent as "[]" when empty or absent.
template <class T>
platform::Result<platform::bus::Variant> NonNullList(
    platform::Result<std::optional<std::vector<T>>>&& r) {
  if (!r) return platform::Fail(r.error());
  if (!*r) return ToJSON(std::vector<T>{});
  return JSONResult(platform::Result<std::vector<T>>(std::move(**r)));
}

platform::Result<platform::bus::Variant> TextResult(const platform::Result<std::string>& r);
platform::Result<platform::bus::Variant> BoolResult(const platform::Result<bool>& r);
platform::Result<platform::bus::Variant> NoResult(const platform::Status& st);

// What a JSON argument may hold: the largest batch the facade takes (1,000 ids of 4 KiB) and
// any settings or rules a front end sends fit in it, while its tree, built before any member
// looks at it, stays a small multiple of the text whatever the caller nests.
inline constexpr platform::JsonBounds kArgumentBounds{
    .max_bytes = 5 << 20, .max_items = 1 << 16, .max_values = 1 << 18};

// `decodeIDs`: a JSON list of texts; null is an empty list. Failure: "decode app ids: %w".
platform::Result<std::vector<std::string>> decodeIDs(const std::string& text);

}  // namespace vendaro::dbus
