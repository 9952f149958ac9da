// Exported objects: an interface is a table of methods looked up by name; each handler gets
// the call with the caller's unique bus name and answers with a body or an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/bus/variant.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::platform::bus {

// One incoming method call.
struct Call {
  std::string sender;  // the caller's unique name, such as ":1.42"
  std::string path;
  std::string interface;
  std::string member;
  Variant body;  // a tuple matching the method's input signature
  // Ends when the call is given up on our side: the connection that received it closes (or
  // is lost), or EndCalls is called on it. A handler that waits on someone else waits with it.
  Context ctx = Context::Background();
  // The user behind the caller's connection, when the connection admits calls by user
  // (Connection::LimitCalls) and the bus could tell.
  std::optional<uint32_t> uid{};
};

// Answers with the reply body (a tuple matching the output signature, or no value for an
// empty reply) or an error: a NamedError replies under its name, any other error under
// "org.freedesktop.DBus.Error.Failed", each with the error's full text.
using Handler = std::function<Result<Variant>(const Call&)>;

struct Method {
  std::string name;
  std::string in;   // input signature without parentheses, such as "ss"
  std::string out;  // output signature, such as "s"
  Handler handler;
  // Answered on the bus library's I/O thread as the call arrives, without a task of its own:
  // only for handlers that never wait on anything (a liveness probe); one that blocks would
  // stall every call of the process.
  bool quick = false;
  // Touches no backend and waits on no one (settings, records in memory): runs on a pool of
  // its own, so it never queues behind calls that run tools.
  bool light = false;
};

// Keeps what a handler made its reply from until the reply has been sent, so that letting go
// of it (the records of a large reply: many thousand blocks) does not hold up the answer.
// Outside a handler it is let go of at once.
void KeepUntilReplied(std::shared_ptr<void> made_from);

struct Interface {
  std::string name;
  std::vector<Method> methods;
};

}  // namespace vendaro::platform::bus
