// A tiny HTTP/1.1 server on 127.0.0.1 (or a Unix-domain socket) for tests: one thread per
// connection, one request per connection, replies made by a handler.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/http/client.hpp"

namespace vendaro::platform::http::httptest {

struct ReceivedRequest {
  std::string method;
  std::string target;  // the request target as sent ("/api/x?y=1")
  Headers headers;
  std::string body;
};

struct Reply {
  int status = 200;
  Headers headers;  // with Transfer-Encoding, no Content-Length is added: body is sent as it is
  std::string body;
  std::string reason = {};  // the status line's reason phrase; empty: the usual one for status
  // Send only this many bytes of the body, then keep the connection open and silent until
  // the server stops.
  std::optional<size_t> hold_after{};
  // Send interim "100 Continue" answers, one every few milliseconds, until the client hangs
  // up or the server stops, and never the reply itself.
  bool endless_interim = false;
  // Send the body one byte at a time, this far apart (0: all at once); the pauses end at
  // once when the server stops.
  std::chrono::milliseconds trickle{0};
};

// Runs on the connection's thread; may block until stop is requested.
using Handler = std::function<Reply(const ReceivedRequest& req, std::stop_token stop)>;

class Server {
 public:
  // Listening when it returns: no waiting for the port.
  static Result<std::unique_ptr<Server>> Start(Handler handler);
  static Result<std::unique_ptr<Server>> StartUnix(std::string socket_path, Handler handler);
  // Over TLS with a certificate of its own for 127.0.0.1, written to ca_file ("https://...").
  static Result<std::unique_ptr<Server>> StartTLS(std::string ca_file, Handler handler);
  ~Server();  // stops handlers (their stop token), closes and joins every thread

  // "http://127.0.0.1:<port>"; for a Unix socket "http://localhost".
  const std::string& URL() const { return url_; }
  std::vector<ReceivedRequest> Requests() const;
  size_t RequestCount() const;

 private:
  Server(int listen_fd, int wake_fd, std::string url, std::string unix_path, Handler handler,
         void* tls = nullptr);
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_;
  int wake_fd_;  // eventfd, readable once the server stops
  std::string url_;
  std::string unix_path_;
  Handler handler_;
  void* tls_;  // SSL_CTX, or null
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

}  // namespace vendaro::platform::http::httptest
