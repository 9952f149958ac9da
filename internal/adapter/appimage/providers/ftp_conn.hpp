// A TCP connection for the FTP exchange: dialled and read under the caller's context and a
// time-out per step, line by line with a length limit. Closed when it goes out of scope.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/fs/unique_fd.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::appimage::providers {

class tcpConn {
 public:
  // address is "host:port" or "[v6]:port". Errors read "dial tcp <address>: <cause>".
  static platform::Result<tcpConn> Dial(const platform::Context& ctx, const std::string& address,
                                        platform::Duration timeout);

  // Writes all of text within the time-out.
  platform::Status Write(const platform::Context& ctx, std::string_view text,
                         platform::Duration timeout);
  // The next line without its "\n" (and a "\r" before it), whole within the time-out. A
  // line longer than limit bytes fails; the end of the stream gives ErrEOF (a last line
  // without "\n" is returned first).
  platform::Result<std::string> ReadLine(const platform::Context& ctx, size_t limit,
                                         platform::Duration timeout);
  // Up to max bytes as soon as any arrive within the time-out; ErrEOF at the end.
  platform::Result<std::string> Read(const platform::Context& ctx, size_t max,
                                     platform::Duration timeout);

  // The numeric address of the connected peer, "[v6]" in brackets, for "host:port" text.
  platform::Result<std::string> PeerHost() const;

  void Close() { fd_.Reset(); }

 private:
  explicit tcpConn(platform::fs::UniqueFd fd) : fd_(std::move(fd)) {}
  // Waits until the socket is ready for events, the time-out passes or the context ends.
  platform::Status Wait(const platform::Context& ctx, short events, platform::Duration timeout);
  platform::Status Fill(const platform::Context& ctx, platform::Duration timeout);

  platform::fs::UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
};

// "EOF": the peer closed the stream.
const platform::Error& ErrEOF();
// "i/o timeout".
const platform::Error& ErrIOTimeout();

}  // namespace vendaro::appimage::providers
