/*
 * Drives a bus client child process by writing one JSON request per line to its standard input and
 * reading one JSON answer per line from its standard output. Start launches the child with the
 * test bus environment and its own log, then asks for its unique name, which also shows that it
 * connected. Call, Emit and UniqueName each write a request and take the next line as their
 * answer, while Send and Receive split that pair so calls can be left waiting. Answers are matched
 * to requests only by order, so the answer to a Send must be read before any of the other methods
 * is used.
 */
#include "tests/harness/bus_client.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tests/harness/wait.hpp"

namespace vendaro::tests {

namespace {
// Numbers the log of each client started in this process, so that clients never share a log file.
std::atomic<int> next_client{0};

// Builds {kind: [destination, path, interface, member], "sig": sig, "args": args}, the shape the
// client program reads; kind is "call" or "emit".
Json Request(const char* kind, const Target& t, const std::string& sig, const Json& args) {
  Json req = Json::object();
  req[kind] = Json::array({t.destination, t.path, t.interface, t.member});
  req["sig"] = sig;
  req["args"] = args;
  return req;
}
}  // namespace

Result<std::unique_ptr<BusClient>> BusClient::Start(const TestBus& tb, std::optional<uid_t> uid) {
  auto c = std::unique_ptr<BusClient>(new BusClient());
  auto child = Child::Start({
      .argv = {VENDARO_BUS_CLIENT},
      .env = {tb.SystemBusEnv()},
      .uid = uid,
      .log_path = tb.Dir() + "/client-" + std::to_string(next_client++) + ".log",
      .pipe_stdin = true,
      .pipe_stdout = true,
  });
  if (!child) return platform::Fail(child.error());
  c->child_ = std::move(*child);
  // The first answer also says that the client is connected.
  if (auto name = c->UniqueName(); !name) {
    return platform::Fail(
        platform::Wrap("bus client: " + ReadFileText(c->child_->LogPath()), name.error()));
  }
  return c;
}

Status BusClient::Write(const Json& request) {
  // The newline ends the request, since the client reads its standard input line by line.
  std::string line = platform::DumpJson(request) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(child_->StdinFd(), line.data() + done, line.size() - done);
    // A write interrupted by a signal is retried, and a partial write continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return platform::Fail(platform::SysError("write", "bus client", errno));
    done += static_cast<size_t>(n);
  }
  return platform::Ok();
}

Result<BusReply> BusClient::Receive(std::chrono::milliseconds bound) {
  // buffer_ keeps any bytes read past this line, so the next Receive starts from them.
  auto line = ReadLine(child_->StdoutFd(), buffer_, bound);
  if (!line) return platform::Fail(line.error());
  auto j = platform::ParseJson(*line);
  if (!j) return platform::Fail(j.error());
  BusReply r;
  // A field that is missing keeps its default: ok is false, the name and message are empty and
  // values stays an empty array.
  r.ok = j->value("ok", false);
  if (j->contains("values")) r.values = (*j)["values"];
  r.error_name = j->value("name", std::string());
  r.message = j->value("message", std::string());
  return r;
}

Status BusClient::Send(const Target& target, const std::string& sig, const Json& args) {
  return Write(Request("call", target, sig, args));
}

Result<BusReply> BusClient::Call(const Target& target, const std::string& sig, const Json& args,
                                 std::chrono::milliseconds bound) {
  if (auto st = Send(target, sig, args); !st) return platform::Fail(st.error());
  return Receive(bound);
}

Status BusClient::Emit(const Target& target, const std::string& sig, const Json& args) {
  if (auto st = Write(Request("emit", target, sig, args)); !st) return st;
  auto r = Receive(kBound);
  if (!r) return platform::Fail(r.error());
  if (!r->ok) return platform::Fail(r->message);
  return platform::Ok();
}

Result<std::string> BusClient::UniqueName() {
  if (auto st = Write(Json{{"name", true}}); !st) return platform::Fail(st.error());
  auto r = Receive(kBound);
  if (!r) return platform::Fail(r.error());
  // An answer without values, such as an error answer, is reported as no name.
  if (r->values.empty()) return platform::Fail("no name");
  return r->values[0].get<std::string>();
}

}  // namespace vendaro::tests
