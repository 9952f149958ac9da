// The FTP provider's dialogue with a server: its replies, the PASV address and the listing.
// The input is the server's side: the control stream up to the first NUL byte, then what the
// data connection sends. The target runs in a network namespace of its own, so the provider
// can only ever reach the two ports served here (control 2100, data 2121 = "(127,0,0,1,8,73)").
#include "internal/adapter/appimage/providers/ftp.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/adapter/appimage/providers/ftp_url.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/strings.hpp"

using namespace vendaro;

namespace {

constexpr int kControlPort = 2100;
constexpr int kDataPort = 2121;

int control_listener = -1;
int data_listener = -1;

void Die(const char* what) {
  std::fprintf(stderr, "fuzz_ftp: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int Listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(fd, 8) != 0) Die("listen");
  return fd;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// One session: the whole control stream at once, then a listing for every data connection
// until the client closes the control connection.
void Serve(std::string control, std::string listing) {
  const int conn = ::accept4(control_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  WriteAll(conn, control);
  ::shutdown(conn, SHUT_WR);
  const auto serve_data = [&] {
    const int data = ::accept4(data_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (data < 0) return;
    const int flags = 0;
    ::ioctl(data, FIONBIO, &flags);
    WriteAll(data, listing);
    ::close(data);
  };
  char buf[4096];
  for (bool open = true; open;) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {data_listener, POLLIN, 0}};
    if (::poll(fds, 2, 60000) <= 0) break;
    if (fds[1].revents & POLLIN) serve_data();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) open = ::recv(conn, buf, sizeof buf, 0) > 0;
  }
  ::close(conn);
  // A data connection made just before the client gave up must not reach the next session.
  for (pollfd fd{data_listener, POLLIN, 0}; ::poll(&fd, 1, 0) > 0;) serve_data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::unshare(CLONE_NEWNET) != 0) Die("a network namespace of its own (run as root)");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) Die("loopback flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) Die("loopback up");
  ::close(fd);
  control_listener = Listen(kControlPort);
  data_listener = Listen(kDataPort);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string control = input.substr(0, nul);
  const std::string listing = nul == std::string::npos ? "" : input.substr(nul + 1);

  for (const std::string& line : platform::Split(control, "\n")) {
    (void)appimage::providers::parsePASV(line);
    if (auto u = appimage::providers::parseURL(line)) {
      (void)appimage::providers::withPath(*u, u->path + "/../x");
    }
  }

  std::thread server(Serve, control, listing);
  appimage::providers::Config cfg;
  cfg.URL = "ftp://127.0.0.1:2100/pub/apps";
  cfg.AssetPattern = size % 2 == 0 ? "" : "App-*.AppImage";
  (void)appimage::providers::FTP().Resolve(platform::Context::Background(), cfg);
  server.join();
  return 0;
}
