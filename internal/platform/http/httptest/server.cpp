#include "internal/platform/http/httptest/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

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

// A self-signed certificate for 127.0.0.1 and its key in ctx; the certificate also goes to
// ca_file for clients to trust.
Status SelfSigned(SSL_CTX* ctx, const std::string& ca_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) return Fail(Error("tls: key generation failed"));
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                            const_cast<char*>("IP:127.0.0.1"));
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  bool ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  if (FILE* f = std::fopen(ca_file.c_str(), "w")) {
    ok = PEM_write_X509(f, cert) == 1 && ok;
    ok = std::fclose(f) == 0 && ok;
  } else {
    ok = false;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return Fail(Error("tls: certificate set-up failed"));
  return Ok();
}

}  // namespace

namespace {

struct listener {
  int fd;
  int wake;
  std::string url;
};

Result<listener> ListenLoopback() {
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
  return listener{fd, wake, fmt::format("127.0.0.1:{}", ntohs(addr.sin_port))};
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(Handler handler) {
  auto l = ListenLoopback();
  if (!l) return Fail(l.error());
  return std::unique_ptr<Server>(
      new Server(l->fd, l->wake, "http://" + l->url, "", std::move(handler)));
}

Result<std::unique_ptr<Server>> Server::StartTLS(std::string ca_file, Handler handler) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail(Error("tls: no context"));
  auto l = SelfSigned(ctx, ca_file);
  Result<listener> sock = l ? ListenLoopback() : Result<listener>(Fail(l.error()));
  if (!sock) {
    SSL_CTX_free(ctx);
    return Fail(sock.error());
  }
  return std::unique_ptr<Server>(
      new Server(sock->fd, sock->wake, "https://" + sock->url, "", std::move(handler), ctx));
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

Server::Server(int listen_fd, int wake_fd, std::string url, std::string unix_path, Handler handler,
               void* tls)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      url_(std::move(url)),
      unix_path_(std::move(unix_path)),
      handler_(std::move(handler)),
      tls_(tls) {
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
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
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
  // Plain or TLS reads and writes on the connection.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls_ != nullptr) {
    ssl.reset(SSL_new(static_cast<SSL_CTX*>(tls_)));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  }
  auto receive = [&](char* buf, size_t size) -> ssize_t {
    if (!ssl) return recv(fd, buf, size, 0);
    return SSL_read(ssl.get(), buf, static_cast<int>(size));
  };
  auto send_all = [&](std::string_view out) {
    if (!ssl) return WriteAll(fd, out);
    while (!out.empty()) {
      const int n = SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
      if (n <= 0) return false;
      out.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };

  std::string data;
  char buf[16384];
  size_t head_end = std::string::npos;
  size_t want = 0;
  ReceivedRequest req;
  while (true) {
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    if ((!ssl || SSL_pending(ssl.get()) == 0) && !WaitReadable(fd, wake_fd_)) return;
    const ssize_t n = receive(buf, sizeof buf);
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
  if (reply.endless_interim) {
    // The pace is the server's; the wait ends at once when the server stops.
    pollfd wake{wake_fd_, POLLIN, 0};
    while (send_all("HTTP/1.1 100 Continue\r\n\r\n") && poll(&wake, 1, 20) == 0) {
    }
    return;
  }
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status,
                  reply.reason.empty() ? Reason(reply.status) : std::string_view(reply.reason));
  // A chunked body (encoded by the handler) announces no length.
  if (!reply.headers.Has("Content-Length") && !reply.headers.Has("Transfer-Encoding")) {
    out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  }
  for (const auto& [k, v] : reply.headers.All()) out += k + ": " + v + "\r\n";
  out += "\r\n";
  std::string_view body = req.method == "HEAD" ? std::string_view() : std::string_view(reply.body);
  if (reply.hold_after) body = body.substr(0, *reply.hold_after);
  if (reply.trickle.count() > 0) {
    if (!send_all(out)) return;
    pollfd wake{wake_fd_, POLLIN, 0};
    for (const char c : body) {
      if (poll(&wake, 1, static_cast<int>(reply.trickle.count())) != 0) return;
      if (!send_all(std::string_view(&c, 1))) return;
    }
    return;
  }
  out += body;
  if (!send_all(out) || !reply.hold_after) return;
  // Silent until the server stops; whatever the client sends is read and dropped.
  while (WaitReadable(fd, wake_fd_)) {
    if (receive(buf, sizeof buf) <= 0) {
      pollfd wake{wake_fd_, POLLIN, 0};
      while (poll(&wake, 1, -1) < 0 && errno == EINTR) {
      }
      return;
    }
  }
}

}  // namespace vendaro::platform::http::httptest
