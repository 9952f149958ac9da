/*
 * Implements tcpConn over a non-blocking socket: Dial tries each resolved address in turn under
 * one deadline, and every wait goes through PollFd. PollFd polls the socket together with an
 * eventfd that is written when the context stops, so cancellation wakes a blocked poll. Fill
 * appends received bytes to buf_ and sets eof_ when the peer closes. ReadLine and Read then take
 * their results out of buf_, leaving any surplus for the next call.
 */
#include "internal/adapter/appimage/providers/ftp_conn.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

namespace {

using platform::Fail;
using Clock = std::chrono::steady_clock;

// Splits "host:port" and "[v6]:port".
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon is used, so a bracketed v6 host keeps its own colons: "[::1]:21" gives host
  // "::1" and port "21".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

// An eventfd that becomes readable when the context ends, for poll.
class ContextWaker {
 public:
  explicit ContextWaker(const platform::Context& ctx)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // If the eventfd cannot be made, Fd() is negative and PollFd polls the socket alone.
    // Cancellation is then seen only when poll returns.
    if (fd_.Valid()) {
      const int fd = fd_.Get();
      // The stop callback also runs at once if stop was already requested. Writing 1 makes the
      // eventfd readable.
      on_stop_.emplace(ctx.StopToken(), [fd] {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  int Fd() const { return fd_.Get(); }

 private:
  platform::fs::UniqueFd fd_;
  // Declared after fd_, so it is destroyed first: the callback is unregistered before the eventfd
  // is closed.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Waits for events on fd; the end of the context, the deadline or the time-out fail.
platform::Status PollFd(const platform::Context& ctx, int fd, short events,
                        platform::Duration timeout) {
  ContextWaker waker(ctx);
  // One absolute deadline, so retries after EINTR do not restart the time-out.
  const auto until = Clock::now() + timeout;
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (auto remaining = ctx.Remaining()) {
      // Rounded up so a sub-millisecond deadline still waits. With 0.4 ms left, poll gets 1 ms,
      // and the next pass reports the deadline instead of spinning with a zero time-out.
      left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(*remaining));
    }
    // The cause is chosen in order: a context error first, then the context deadline, and only
    // then this call's own time-out.
    if (left.count() <= 0) {
      if (auto err = ctx.Err()) return Fail(*err);
      if (ctx.Remaining() && ctx.Remaining()->count() <= 0) {
        return Fail(platform::ErrDeadlineExceeded());
      }
      return Fail(ErrIOTimeout());
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.Fd(), POLLIN, 0}};
    // The waker's readiness is not inspected here; the next pass sees it through ctx.Err().
    const int n = ::poll(fds, waker.Fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return Fail(platform::SysError("poll", "", errno));
    // Any revents counts as ready, including POLLERR or POLLHUP. The send, recv or getsockopt that
    // follows reports the actual error.
    if (n > 0 && fds[0].revents != 0) return platform::Ok();
  }
}

}  // namespace

const platform::Error& ErrEOF() {
  static const platform::Error err("EOF");
  return err;
}

const platform::Error& ErrIOTimeout() {
  static const platform::Error err("i/o timeout");
  return err;
}

platform::Result<tcpConn> tcpConn::Dial(const platform::Context& ctx, const std::string& address,
                                        platform::Duration timeout) {
  auto fail = [&](const platform::Error& cause) {
    return Fail(platform::WrapText("dial tcp " + address + ": " + cause.What(), cause));
  };
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return fail(platform::Error("missing port in address"));
  if (auto err = ctx.Err()) return fail(*err);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(platform::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  // A single deadline covers every address tried.
  const auto until = Clock::now() + timeout;
  platform::Error last("no addresses");
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    platform::fs::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last = platform::SysError("socket", "", errno);
      continue;
    }
    // A non-blocking connect normally returns EINPROGRESS. Completion shows as POLLOUT, and the
    // outcome is read from SO_ERROR.
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = platform::SysError("connect", "", errno);
        continue;
      }
      const auto left = std::chrono::duration_cast<platform::Duration>(until - Clock::now());
      // A time-out or cancellation ends the whole dial instead of moving on to the next address.
      if (auto st = PollFd(ctx, fd.Get(), POLLOUT, left); !st) return fail(st.error());
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = platform::SysError("connect", "", err);
        continue;
      }
    }
    // Sockets from failed attempts are closed as their UniqueFd leaves scope; only this one is
    // kept.
    return tcpConn(std::move(fd));
  }
  return fail(last);
}

platform::Result<std::string> tcpConn::PeerHost() const {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return Fail(platform::SysError("getpeername", "", errno));
  }
  char host[NI_MAXHOST];
  if (const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host,
                                   nullptr, 0, NI_NUMERICHOST);
      rc != 0) {
    return Fail(platform::Errorf("getnameinfo: {}", ::gai_strerror(rc)));
  }
  // v6 addresses are bracketed so callers can append ":port" unambiguously.
  if (peer.ss_family == AF_INET6) return "[" + std::string(host) + "]";
  return std::string(host);
}

platform::Status tcpConn::Wait(const platform::Context& ctx, short events,
                               platform::Duration timeout) {
  // The descriptor is invalid after Close().
  if (!fd_.Valid()) return Fail("use of closed network connection");
  return PollFd(ctx, fd_.Get(), events, timeout);
}

platform::Status tcpConn::Write(const platform::Context& ctx, std::string_view text,
                                platform::Duration timeout) {
  while (!text.empty()) {
    if (auto st = Wait(ctx, POLLOUT, timeout); !st) return st;
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_.Get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(platform::SysError("write", "", errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return platform::Ok();
}

platform::Status tcpConn::Fill(const platform::Context& ctx, platform::Duration timeout) {
  if (auto st = Wait(ctx, POLLIN, timeout); !st) return st;
  char chunk[65536];
  const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
  if (n < 0) {
    // Readiness without data adds nothing; the callers loop and wait again.
    if (errno == EAGAIN || errno == EINTR) return platform::Ok();
    return Fail(platform::SysError("read", "", errno));
  }
  // recv returning 0 means the peer closed; appending zero bytes leaves buf_ unchanged.
  if (n == 0) eof_ = true;
  buf_.append(chunk, static_cast<size_t>(n));
  return platform::Ok();
}

platform::Result<std::string> tcpConn::ReadLine(const platform::Context& ctx, size_t limit,
                                                platform::Duration timeout) {
  // A peer that trickles a line byte by byte still gets only the time-out for all of it.
  const auto until = Clock::now() + timeout;
  while (true) {
    const auto nl = buf_.find('\n');
    if (nl != std::string::npos || eof_) {
      // A trailing line without "\n" is returned once; the next call finds buf_ empty and gives
      // ErrEOF.
      if (nl == std::string::npos && buf_.empty()) return Fail(ErrEOF());
      const size_t end = nl == std::string::npos ? buf_.size() : nl;
      // The limit applies to the line without its "\n". With limit 3, "abcd\n" fails, while
      // "abc\r\n" passes and is returned as "abc".
      if (end > limit) return Fail("line too long");
      std::string line = buf_.substr(0, end);
      buf_.erase(0, nl == std::string::npos ? end : nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // This stops a peer from growing buf_ without ever sending a newline.
    if (buf_.size() > limit) return Fail("line too long");
    const auto left = std::chrono::duration_cast<platform::Duration>(until - Clock::now());
    if (left.count() <= 0) return Fail(ErrIOTimeout());
    // Each Fill gets only what is left of the whole-line deadline.
    if (auto st = Fill(ctx, left); !st) return Fail(st.error());
  }
}

platform::Result<std::string> tcpConn::Read(const platform::Context& ctx, size_t max,
                                            platform::Duration timeout) {
  // Unlike ReadLine, the time-out here applies to each Fill separately.
  while (buf_.empty() && !eof_) {
    if (auto st = Fill(ctx, timeout); !st) return Fail(st.error());
  }
  if (buf_.empty()) return Fail(ErrEOF());
  // substr caps the result at max bytes; the rest stays in buf_ for later reads.
  std::string out = buf_.substr(0, max);
  buf_.erase(0, out.size());
  return out;
}

}  // namespace vendaro::appimage::providers
