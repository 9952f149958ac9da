#include "internal/adapter/appimage/providers/ftp.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/adapter/appimage/providers/ftp_conn.hpp"
#include "internal/adapter/appimage/providers/ftp_url.hpp"
#include "internal/adapter/appimage/providers/shared.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage::providers {

namespace {

using platform::Error;
using platform::Fail;

constexpr size_t kLineLimit = 64 * 1024;
constexpr size_t kListingLimit = 16 << 20;
constexpr size_t kReplyLinesLimit = 1000;
// The text of one reply, all its lines together: a reply's text ends up in error texts.
constexpr size_t kReplyLimit = 64 * 1024;
constexpr char kAnonymousPassword[] = "vendaro@velmora.io";

struct ftpReply {
  int code = 0;
  std::string text;
};

// "<code> <text>", the error of an unexpected reply.
Error ReplyError(const ftpReply& r) { return Error(fmt::format("{:03d} {}", r.code, r.text)); }

bool ParseCodeLine(std::string_view line, int& code, char& sep) {
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) return false;
  const auto [p, ec] = std::from_chars(line.data(), line.data() + 3, code);
  if (ec != std::errc() || p != line.data() + 3 || code < 100) return false;
  sep = line[3];
  return true;
}

std::mutex timeouts_mu;
ftpTimeouts timeouts;

ftpTimeouts currentTimeouts() {
  std::lock_guard lock(timeouts_mu);
  return timeouts;
}

// One reply, multi-line replies ("123-" ... "123 ") joined with line feeds; the whole reply
// must arrive within the reply time-out and fit into kReplyLimit.
platform::Result<ftpReply> ReadReply(const platform::Context& ctx, tcpConn& conn,
                                     const ftpTimeouts& t) {
  const auto until = std::chrono::steady_clock::now() + t.reply;
  auto left = [&] {
    return std::chrono::duration_cast<platform::Duration>(until - std::chrono::steady_clock::now());
  };
  auto line = conn.ReadLine(ctx, kLineLimit, left());
  if (!line) return Fail(line.error());
  ftpReply r;
  char sep = 0;
  if (!ParseCodeLine(*line, r.code, sep)) {
    return Fail(platform::Errorf("invalid response: {}", platform::GoQuote(*line)));
  }
  r.text = line->substr(4);
  const std::string end = line->substr(0, 3) + " ";
  for (size_t n = 0; sep == '-'; ++n) {
    if (n >= kReplyLinesLimit) return Fail("reply too long");
    if (left().count() <= 0) return Fail(ErrIOTimeout());
    line = conn.ReadLine(ctx, kLineLimit, left());
    if (!line) return Fail(line.error());
    const bool last = line->starts_with(end);
    const bool marked = last || line->starts_with(end.substr(0, 3) + "-");
    r.text += "\n" + (marked ? line->substr(4) : *line);
    if (r.text.size() > kReplyLimit) return Fail("reply too long");
    if (last) sep = ' ';
  }
  return r;
}

// A reply whose code must be one of want; anything else is an error.
platform::Result<ftpReply> Expect(const platform::Context& ctx, tcpConn& conn, const ftpTimeouts& t,
                                  std::initializer_list<int> want) {
  auto r = ReadReply(ctx, conn, t);
  if (!r) return Fail(r.error());
  for (int code : want) {
    if (r->code == code) return r;
  }
  return Fail(ReplyError(*r));
}

platform::Status Send(const platform::Context& ctx, tcpConn& conn, const std::string& command,
                      const ftpTimeouts& t) {
  return conn.Write(ctx, command + "\r\n", t.reply);
}

// A control connection logged in anonymously, in the URL's directory when cwd is set.
struct ftpSession {
  ftpURL url;
  std::string dir;
  tcpConn control;
};

platform::Result<ftpSession> openSession(const platform::Context& ctx, const std::string& text,
                                         const ftpTimeouts& t, bool cwd) {
  auto u = parseURL(text);
  if (!u) return Fail(platform::Wrap("ftp url", u.error()));
  if (u->scheme != "ftp") return Fail("ftp: scheme must be ftp://");
  const std::string dir = u->path.empty() ? "/" : u->path;
  // A decoded line break would end a command and start another one.
  if (dir.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail(platform::Errorf("ftp: invalid character in path {}", platform::GoQuote(dir)));
  }
  auto control = tcpConn::Dial(ctx, controlAddress(u->host), t.dial);
  if (!control) return Fail(platform::Wrap("ftp dial", control.error()));
  if (auto r = Expect(ctx, *control, t, {220}); !r) {
    return Fail(platform::Wrap("ftp banner", r.error()));
  }
  if (auto st = Send(ctx, *control, "USER anonymous", t); !st) return Fail(st.error());
  (void)ReadReply(ctx, *control, t);
  // Whether the login was taken shows at the next command.
  if (Send(ctx, *control, std::string("PASS ") + kAnonymousPassword, t)) {
    (void)ReadReply(ctx, *control, t);
  }
  if (cwd) {
    if (auto st = Send(ctx, *control, "CWD " + dir, t); !st) return Fail(st.error());
    if (auto r = Expect(ctx, *control, t, {250}); !r) {
      return Fail(
          platform::WrapText(fmt::format("ftp cwd {}: {}", dir, r.error().What()), r.error()));
    }
  }
  return ftpSession{std::move(*u), dir, std::move(*control)};
}

// The server's word on a transfer whose data connection has ended: only 226 or 250 says that
// all of it came. A transfer cut short ends its data connection just as a whole one does.
platform::Status transferDone(const platform::Context& ctx, tcpConn& control, const ftpTimeouts& t,
                              std::string_view what) {
  if (auto r = Expect(ctx, control, t, {226, 250}); !r) {
    return Fail(platform::Wrap(what, r.error()));
  }
  return platform::Ok();
}

// A passive data connection of the session.
platform::Result<tcpConn> openData(const platform::Context& ctx, ftpSession& s,
                                   const ftpTimeouts& t) {
  if (auto st = Send(ctx, s.control, "PASV", t); !st) return Fail(st.error());
  auto pasv = Expect(ctx, s.control, t, {227});
  if (!pasv) return Fail(platform::Wrap("ftp pasv", pasv.error()));
  auto named = parsePASV(pasv->text);
  if (!named) return Fail(named.error());
  // Only the port of the reply is taken: the data connection goes to the host the control
  // connection reached, so a server cannot point us at another machine or service.
  auto peer = s.control.PeerHost();
  if (!peer) return Fail(platform::Wrap("ftp data dial", peer.error()));
  auto data = tcpConn::Dial(ctx, *peer + named->substr(named->rfind(':')), t.dial);
  if (!data) return Fail(platform::Wrap("ftp data dial", data.error()));
  return data;
}

}  // namespace

void SetFTPTimeouts(const ftpTimeouts& t) {
  std::lock_guard lock(timeouts_mu);
  timeouts = t;
}

std::string controlAddress(std::string_view host) {
  std::string addr(host);
  if (addr.find(':') == std::string::npos) addr += ":21";
  return addr;
}

platform::Result<std::string> parsePASV(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail(platform::Errorf("malformed PASV: {}", text));
  }
  const auto fields = platform::Split(text.substr(open + 1, close - open - 1), ",");
  if (fields.size() != 6) return Fail(platform::Errorf("malformed PASV body: {}", text));
  auto number = [](std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
  };
  // The server's numbers, however large, must not overflow, and only a port can be dialled.
  const int64_t high = number(fields[4]), low = number(fields[5]);
  if (high < 0 || high > 255 || low < 0 || low > 65535 || high * 256 + low > 65535) {
    return Fail(platform::Errorf("malformed PASV port: {}", text));
  }
  const int64_t port = high * 256 + low;
  return fmt::format("{}.{}.{}.{}:{}", fields[0], fields[1], fields[2], fields[3], port);
}

platform::Result<UpdateInfo> FTP::Resolve(const platform::Context& ctx, const Config& cfg) const {
  if (cfg.URL.empty()) return Fail("ftp: missing url");
  const ftpTimeouts t = currentTimeouts();
  auto session = openSession(ctx, cfg.URL, t, true);
  if (!session) return Fail(session.error());
  const std::string& dir = session->dir;
  auto data = openData(ctx, *session, t);
  if (!data) return Fail(data.error());
  if (auto st = Send(ctx, session->control, "NLST", t); !st) return Fail(st.error());
  // 125 is how a server says the transfer starts on a data connection that is already open,
  // as ours is by now.
  if (auto r = Expect(ctx, session->control, t, {150, 125}); !r)
    return Fail(platform::Wrap("ftp nlst", r.error()));

  // Only the newest name so far is kept: a listing of millions of short names would cost many
  // times its own size as a list. Version numbers in the names compare as numbers: "Tool-10.0"
  // is newer than "Tool-2.0"; of equal names the first stays.
  const assetPattern pattern(cfg.AssetPattern);
  std::optional<std::string> newest;
  size_t listed = 0;
  // A line now and then, each within the reply time-out, would keep the listing going for
  // ever: it must move as much as a download does.
  platform::RateFloorCheck rate(t.minRate);
  (void)rate.Below(0);
  while (true) {
    auto line = data->ReadLine(ctx, kLineLimit, t.reply);
    if (!line) {
      if (platform::Is(line.error(), ErrEOF())) break;
      return Fail(platform::Wrap("ftp list", line.error()));
    }
    listed += line->size() + 1;
    if (listed > kListingLimit) return Fail("ftp list: listing too large");
    if (rate.Below(static_cast<int64_t>(listed))) return Fail("ftp list: transfer too slow");
    std::string name = platform::fs::Base(*line);
    if (!pattern.Matches(name)) continue;
    if (!newest || platform::DigitRunsLess(*newest, name)) newest = std::move(name);
  }
  data->Close();
  // A listing cut short would offer an older file as the newest one.
  if (auto st = transferDone(ctx, session->control, t, "ftp list"); !st) return Fail(st.error());
  session->control.Close();

  if (!newest) {
    return Fail(platform::Errorf("ftp: no asset matching {} under {}",
                                 platform::GoQuote(cfg.AssetPattern), dir));
  }
  UpdateInfo info;
  info.DownloadURL = withPath(session->url, dir + "/" + *newest);
  return info;
}

platform::Status FTPDownload(const platform::Context& ctx, const std::string& url,
                             const ftpTimeouts& t,
                             const std::function<platform::Status(int64_t)>& begin,
                             const std::function<platform::Status(std::string_view)>& write) {
  auto session = openSession(ctx, url, t, false);
  if (!session) return Fail(session.error());
  tcpConn& control = session->control;
  const std::string& path = session->dir;
  if (auto st = Send(ctx, control, "TYPE I", t); !st) return Fail(st.error());
  if (auto r = Expect(ctx, control, t, {200}); !r)
    return Fail(platform::Wrap("ftp type", r.error()));
  // The length, when the server tells it, drives the progress as Content-Length does.
  int64_t length = -1;
  if (auto st = Send(ctx, control, "SIZE " + path, t); !st) return Fail(st.error());
  if (auto r = ReadReply(ctx, control, t); r && r->code == 213) {
    int64_t v = 0;
    const auto text = platform::TrimSpace(r->text);
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size()) length = v;
  }
  auto data = openData(ctx, *session, t);
  if (!data) return Fail(data.error());
  if (auto st = Send(ctx, control, "RETR " + path, t); !st) return Fail(st.error());
  if (auto r = Expect(ctx, control, t, {150, 125}); !r) {
    return Fail(platform::Wrap("ftp retr", r.error()));
  }
  if (auto st = begin(length); !st) return st;
  int64_t got = 0;
  platform::RateFloorCheck rate(t.minRate);
  (void)rate.Below(0);
  while (true) {
    // A data connection that moves no byte for the stall time fails.
    auto piece = data->Read(ctx, 1 << 20, t.stall);
    if (!piece) {
      if (platform::Is(piece.error(), ErrEOF())) break;
      if (platform::Is(piece.error(), ErrIOTimeout())) return Fail("ftp retr: transfer stalled");
      return Fail(platform::Wrap("ftp retr", piece.error()));
    }
    got += static_cast<int64_t>(piece->size());
    if (rate.Below(got)) return Fail("ftp retr: transfer too slow");
    if (auto st = write(*piece); !st) return st;
  }
  data->Close();
  // A short file is not taken as whole.
  if (auto st = transferDone(ctx, control, t, "ftp retr"); !st) return st;
  if (length >= 0 && got != length) {
    return Fail(platform::Errorf("ftp retr: got {} of {} bytes", got, length));
  }
  return platform::Ok();
}

platform::Result<bool> FTP::IsUpdateAvailable(const platform::Context& ctx, const Config& cfg,
                                              const Current& current) const {
  auto info = Resolve(ctx, cfg);
  if (!info) return Fail(info.error());
  return IsNewer(ctx, *info, current);
}

platform::Result<bool> FTP::IsNewer(const platform::Context&, const UpdateInfo& resolved,
                                    const Current& current) const {
  const std::string& installed = current.SourceURL.empty() ? current.Path : current.SourceURL;
  return platform::fs::Base(resolved.DownloadURL) != platform::fs::Base(installed);
}

}  // namespace vendaro::appimage::providers
