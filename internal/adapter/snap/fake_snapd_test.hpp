// A stand-in snapd for the unit tests: an HTTP server on a Unix-domain socket in a temporary
// directory that answers each request from replies the test sets, plus the two files whose
// presence makes the adapter count snapd as installed, and a fake systemctl.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/snap/client.hpp"
#include "internal/adapter/snap/snap.hpp"
#include "internal/platform/http/httptest/server.hpp"

namespace vendaro::snap::testing {

using platform::http::httptest::ReceivedRequest;

// Reply bodies in snapd's envelope.
std::string Sync(const std::string& result_json);
std::string Async(const std::string& change_id);
std::string ErrorReply(const std::string& kind, const std::string& message, int status_code = 400);
// A change reading: status, summary and tasks given as JSON text.
std::string ChangeResult(const std::string& id, const std::string& status,
                         const std::string& summary = "", const std::string& tasks = "[]",
                         const std::string& err = "");

struct Answer {
  Answer(std::string b) : body(std::move(b)) {}  // NOLINT: implicit on purpose
  Answer(const char* b) : body(b) {}             // NOLINT
  Answer(std::string b, int s) : body(std::move(b)), status(s) {}
  std::string body;
  int status = 200;
  // When set, the Content-Length announced: more than the body, the connection closes before
  // the answer is whole.
  size_t announced = 0;
};

// An answer that breaks off after partial.
Answer Dropped(const std::string& partial);

class FakeSnapd {
 public:
  FakeSnapd();
  ~FakeSnapd();

  // Answers "METHOD target" (the target with its query as sent) with the answers in turn; the
  // last one repeats. Unknown targets get an error envelope without a message (status 404).
  void On(const std::string& method, const std::string& target, std::vector<Answer> answers);
  // Runs before every answer, outside the fake's lock; may block until stop is requested.
  void Before(std::function<void(const ReceivedRequest&, std::stop_token)> hook);

  // "METHOD target" of every request so far, in order of arrival.
  std::vector<std::string> Calls() const;
  std::vector<ReceivedRequest> Requests() const;
  size_t Count(const std::string& method, const std::string& target) const;

  // A client of this socket that reads a running change every millisecond.
  std::shared_ptr<client> Client(platform::Duration abort_limit = std::chrono::seconds(5),
                                 platform::Duration request_limit = kRequestLimit,
                                 std::shared_ptr<platform::Logger> logger = nullptr) const;
  // Presence files that exist, and a fake systemctl printing out and exiting with rc.
  hostOptions Host(const std::string& systemctl_out = "", int systemctl_rc = 0) const;
  // Host() whose program file is missing.
  hostOptions AbsentHost() const;
  // The argument lists the fake systemctl was run with, one line each.
  std::vector<std::string> SystemctlCalls() const;

  const std::string& dir() const { return dir_; }
  std::string socket() const { return dir_ + "/snapd.socket"; }

 private:
  platform::http::httptest::Reply Handle(const ReceivedRequest& req, std::stop_token stop);

  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Answer>> answers_;
  std::map<std::string, size_t> served_;
  std::vector<std::string> calls_;
  std::function<void(const ReceivedRequest&, std::stop_token)> before_;
  std::unique_ptr<platform::http::httptest::Server> server_;
};

}  // namespace vendaro::snap::testing
