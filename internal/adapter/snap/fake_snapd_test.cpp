#include "internal/adapter/snap/fake_snapd_test.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/platform/fs/fs.hpp"

namespace vendaro::snap::testing {

std::string Sync(const std::string& result_json) {
  return R"({"type":"sync","status-code":200,"status":"OK","result":)" + result_json + "}";
}

std::string Async(const std::string& change_id) {
  return R"({"type":"async","status-code":202,"status":"Accepted","result":null,"change":")" +
         change_id + "\"}";
}

// Built through Json, so kind and message are escaped; a megabyte of text or quotes stays valid
// JSON.
std::string ErrorReply(const std::string& kind, const std::string& message, int status_code) {
  platform::Json env = {{"type", "error"},
                        {"status-code", status_code},
                        {"result", {{"message", message}, {"kind", kind}}}};
  return platform::DumpJson(env);
}

// The values are joined in as text without escaping, so callers pass text that needs none; tasks
// is raw JSON, and "ready" is always false.
std::string ChangeResult(const std::string& id, const std::string& status,
                         const std::string& summary, const std::string& tasks,
                         const std::string& err) {
  return Sync(R"({"id":")" + id + R"(","kind":"install-snap","summary":")" + summary +
              R"(","status":")" + status + R"(","err":")" + err + R"(","tasks":)" + tasks +
              R"(,"ready":false})");
}

FakeSnapd::FakeSnapd() {
  auto dir = platform::fs::MkdirTemp("/tmp", "fake-snapd-");
  if (!dir) throw std::runtime_error(dir.error().What());
  dir_ = *dir;
  // The handler captures this; the destructor resets server_ first, so no handler runs on a freed
  // fake.
  auto server = platform::http::httptest::Server::StartUnix(
      socket(),
      [this](const ReceivedRequest& req, std::stop_token stop) { return Handle(req, stop); });
  if (!server) throw std::runtime_error(server.error().What());
  server_ = std::move(*server);
}

FakeSnapd::~FakeSnapd() {
  server_.reset();  // joins every handler before the state goes
  std::filesystem::remove_all(dir_);
}

// Resetting served_ makes a reused key start again from its first answer.
void FakeSnapd::On(const std::string& method, const std::string& target,
                   std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  answers_[method + " " + target] = std::move(answers);
  served_[method + " " + target] = 0;
}

void FakeSnapd::Before(std::function<void(const ReceivedRequest&, std::stop_token)> hook) {
  std::lock_guard lock(mu_);
  before_ = std::move(hook);
}

// Announcing 1000 bytes more than are sent makes the connection close before the client has the
// whole body.
Answer Dropped(const std::string& partial) {
  Answer a(partial);
  a.announced = partial.size() + 1000;
  return a;
}

platform::http::httptest::Reply FakeSnapd::Handle(const ReceivedRequest& req,
                                                  std::stop_token stop) {
  const std::string key = req.method + " " + req.target;
  // The hook is copied under the lock and run outside it, so a hook that blocks holds neither
  // other requests nor Count. The call is already recorded by then.
  std::function<void(const ReceivedRequest&, std::stop_token)> before;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(key);
    before = before_;
  }
  if (before) before(req, stop);

  std::lock_guard lock(mu_);
  platform::http::httptest::Reply reply;
  reply.headers.Add("Content-Type", "application/json");
  auto it = answers_.find(key);
  // An unknown key or an empty list gets an error envelope with an empty payload, so the client
  // reports "status 404".
  if (it == answers_.end() || it->second.empty()) {
    reply.status = 404;
    reply.body = R"({"type":"error","status-code":404,"result":{}})";
    return reply;
  }
  size_t& n = served_[key];
  // The index is clamped: with 3 answers, the fifth request (n = 4) gets the answer at index 2.
  const Answer& a = it->second[std::min(n, it->second.size() - 1)];
  ++n;
  reply.status = a.status;
  reply.body = a.body;
  if (a.announced > 0) reply.headers.Add("Content-Length", std::to_string(a.announced));
  return reply;
}

std::vector<std::string> FakeSnapd::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<ReceivedRequest> FakeSnapd::Requests() const { return server_->Requests(); }

// Counts the recorded calls, which include requests still held by the hook.
size_t FakeSnapd::Count(const std::string& method, const std::string& target) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), method + " " + target));
}

std::shared_ptr<client> FakeSnapd::Client(platform::Duration abort_limit,
                                          platform::Duration request_limit,
                                          std::shared_ptr<platform::Logger> logger) const {
  // change_tick of 1 ms keeps waitChange tests fast; the stall and change limits keep their
  // defaults.
  return newClient({.socket_path = socket(),
                    .request_limit = request_limit,
                    .change_tick = std::chrono::milliseconds(1),
                    .abort_limit = abort_limit,
                    .logger = std::move(logger)});
}

hostOptions FakeSnapd::Host(const std::string& systemctl_out, int systemctl_rc) const {
  // The temporary ofstreams create empty presence files.
  std::ofstream(dir_ + "/snap");
  std::ofstream(dir_ + "/snapd.socket.unit");
  const std::string script = dir_ + "/systemctl";
  // The script appends "$*" to systemctl.calls and prints out inside single quotes, so
  // systemctl_out must contain no single quote.
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/systemctl.calls'\n"
                        << "printf '%s' '" << systemctl_out << "'\nexit " << systemctl_rc << "\n";
  ::chmod(script.c_str(), 0755);
  hostOptions host;
  host.snap_program = dir_ + "/snap";
  host.socket_unit = dir_ + "/snapd.socket.unit";
  host.systemctl = script;
  host.seed_poll = std::chrono::milliseconds(1);
  return host;
}

hostOptions FakeSnapd::AbsentHost() const {
  hostOptions host = Host();
  host.snap_program = dir_ + "/no-such-snap";
  return host;
}

// A missing calls file, when systemctl never ran, gives an empty list.
std::vector<std::string> FakeSnapd::SystemctlCalls() const {
  std::vector<std::string> calls;
  std::ifstream in(dir_ + "/systemctl.calls");
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

}  // namespace vendaro::snap::testing
