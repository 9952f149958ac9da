/*
 * Formats log records as one line of space-separated key=value pairs and hands each line to a
 * sink, by default a loop of raw writes to standard error. Log filters by level, builds the line
 * with Format, adds a newline and calls the sink under the logger's mutex. A process-wide default
 * logger lives in a heap slot behind its own mutex. CapturingLogger's sink stores lines, without
 * their newline, in a shared buffer that tests search.
 */
#include "internal/platform/log.hpp"

#include <unistd.h>

#include "internal/platform/strings.hpp"

namespace vendaro::platform {

// The value is the list's ListText form, e.g. {"a","b","c"} gives "[a b c]".
Attr::Attr(std::string k, const std::vector<std::string>& list)
    : key(std::move(k)), value(ListText(list)) {}

namespace {

// An empty value is quoted so that "key=" never ends with nothing after it. Any byte up to space,
// a quote, '=', DEL or any byte from 0x80 up forces quoting, so "a=b" is quoted and "/var/lib" is
// not.
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    out += GoQuote(v);
  } else {
    out += v;
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // An enum class can hold values outside the four enumerators; any such value prints as INFO.
  return "INFO";
}

// The loop covers partial writes. A write that returns zero or fails, even an interrupted one,
// drops the rest of the line without a report.
void WriteStderr(std::string_view line) {
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The slot is heap-allocated and never freed, so calls made during static destruction still find
// it.
std::shared_ptr<Logger>& DefaultSlot() {
  static auto* slot = new std::shared_ptr<Logger>(std::make_shared<Logger>());
  return *slot;
}

std::mutex& DefaultMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

Logger::Logger(Level level) : level_(level), sink_(WriteStderr) {}
Logger::Logger(Level level, Sink sink) : level_(level), sink_(std::move(sink)) {}

// This is a plain integer comparison: a kInfo (0) logger passes kWarn (4) and drops kDebug (-4).
bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(level_);
}

// The time is truncated, not rounded, to whole milliseconds: 678901000 ns becomes 678 ms, printed
// as ".678". Only msg goes through ToValidUTF8; attribute keys and values are only quoted when
// needed.
std::string Logger::Format(Time t, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  // Milliseconds, like the usual text handlers.
  const Time ms = Time::FromUnix(t.Unix(), t.Nanosecond() / 1'000'000 * 1'000'000)
                      .WithOffset(t.OffsetSeconds());
  std::string line = "time=" + ms.RFC3339() + " level=" + std::string(LevelName(level)) + " msg=";
  AppendValue(line, ToValidUTF8(msg));
  for (const Attr& a : attrs) {
    line += ' ';
    AppendValue(line, a.key);
    line += '=';
    AppendValue(line, a.value);
  }
  return line;
}

// Level check and formatting run without the lock; only the sink call is serialized, so concurrent
// records on one logger never interleave inside a line.
void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = Format(Time::Now(), level, msg, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  sink_(line);
}

// Returning a shared_ptr copy under the lock keeps the logger alive for the caller even if
// SetDefault replaces it at once.
std::shared_ptr<Logger> Logger::Default() {
  std::lock_guard lock(DefaultMu());
  return DefaultSlot();
}

void Logger::SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(DefaultMu());
  DefaultSlot() = std::move(logger);
}

// The sink captures its own copy of the buffer pointer, not this, so a Logger kept through
// logger() can still write after the CapturingLogger is gone.
CapturingLogger::CapturingLogger(Level level) : buffer_(std::make_shared<Buffer>()) {
  auto buffer = buffer_;
  logger_ = std::make_shared<Logger>(level, [buffer](std::string_view line) {
    std::lock_guard lock(buffer->mu);
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    buffer->lines.push_back(std::move(l));
  });
}

// A copy is returned so callers read the lines without holding the buffer's lock.
std::vector<std::string> CapturingLogger::Lines() const {
  std::lock_guard lock(buffer_->mu);
  return buffer_->lines;
}

// With no fragments, the first line matches. With no lines, the result is empty.
std::string CapturingLogger::Find(std::initializer_list<std::string_view> fragments) const {
  for (const std::string& line : Lines()) {
    bool all = true;
    for (auto f : fragments) all = all && line.find(f) != std::string::npos;
    if (all) return line;
  }
  return {};
}

}  // namespace vendaro::platform
