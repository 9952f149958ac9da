#include "internal/platform/http/httptest/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/strings.hpp"

namespace vendaro::platform::http::httptest {

namespace {

// Waits until fd is readable; false once the server stops.
bool WaitReadable(int fd, int wake_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(Handler handler) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    close(fd);
    return Fail(SysError("listen", "127.0.0.1", err));
  }
  const int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    close(fd);
    return Fail(SysError("eventfd", "", err));
  }
  std::string url = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  return std::unique_ptr<Server>(new Server(fd, wake, std::move(url), "", std::move(handler)));
}

Result<std::unique_ptr<Server>> Server::StartUnix(std::string socket_path, Handler handler) {
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return Fail(Error("socket path too long"));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", "", errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    const int err = errno;
    close(fd);
    return Fail(SysError("listen", socket_path, err));
  }
  const int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    close(fd);
    return Fail(SysError("eventfd", "", err));
  }
  return std::unique_ptr<Server>(
      new Server(fd, wake, "http://localhost", std::move(socket_path), std::move(handler)));
}

Server::Server(int listen_fd, int wake_fd, std::string url, std::string unix_path, Handler handler)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      url_(std::move(url)),
      unix_path_(std::move(unix_path)),
      handler_(std::move(handler)) {
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

Server::~Server() {
  stop_.request_stop();
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::jthread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  close(listen_fd_);
  close(wake_fd_);
  if (!unix_path_.empty()) unlink(unix_path_.c_str());
}

std::vector<ReceivedRequest> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void Server::AcceptLoop() {
  while (WaitReadable(listen_fd_, wake_fd_)) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, fd] {
      Serve(fd);
      close(fd);
    });
  }
}

void Server::Serve(int fd) {
  std::string data;
  char buf[16384];
  size_t head_end = std::string::npos;
  size_t want = 0;
  ReceivedRequest req;
  while (true) {
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    if (!WaitReadable(fd, wake_fd_)) return;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      const auto lines = Split(std::string_view(data).substr(0, head_end), "\r\n");
      const auto parts = Split(lines[0], " ");
      if (parts.size() < 2) return;
      req.method = parts[0];
      req.target = parts[1];
      for (size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        req.headers.Add(lines[i].substr(0, colon),
                        std::string(TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
      }
      const int64_t length = [&] {
        Response r;
        r.headers = req.headers;
        return r.ContentLength();
      }();
      want = length > 0 ? static_cast<size_t>(length) : 0;
    }
  }
  req.body = data.substr(head_end + 4, want);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  const Reply reply = handler_(req, stop_.get_token());
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status,
                  reply.reason.empty() ? Reason(reply.status) : std::string_view(reply.reason));
  if (!reply.headers.Has("Content-Length")) {
    out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  }
  for (const auto& [k, v] : reply.headers.All()) out += k + ": " + v + "\r\n";
  out += "\r\n";
  if (req.method != "HEAD") out += reply.body;
  WriteAll(fd, out);
}

}  // namespace vendaro::platform::http::httptest
