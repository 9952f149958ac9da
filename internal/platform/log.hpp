// Structured logging: one text line per record, "time=... level=INFO msg=... key=value".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::platform {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value attribute; the value is kept as text.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.What()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, Duration d) : key(std::move(k)), value(FormatDuration(d)) {}
  Attr(std::string k, const std::vector<std::string>& list);
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error.
  explicit Logger(Level level = Level::kInfo);
  // Writes each line (with its final newline) to sink; for tests.
  Logger(Level level, Sink sink);

  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

  // The process-wide logger (standard error, info level until changed).
  static std::shared_ptr<Logger> Default();
  static void SetDefault(std::shared_ptr<Logger> logger);

  // One formatted record, without the newline.
  static std::string Format(Time t, Level level, std::string_view msg,
                            std::initializer_list<Attr> attrs);

 private:
  mutable std::mutex mu_;
  const Level level_;
  Sink sink_;
};

// A logger that keeps its lines in memory; for tests.
class CapturingLogger {
 public:
  explicit CapturingLogger(Level level = Level::kDebug);
  std::shared_ptr<Logger> logger() const { return logger_; }
  std::vector<std::string> Lines() const;
  // The first line holding every fragment, or empty.
  std::string Find(std::initializer_list<std::string_view> fragments) const;

 private:
  struct Buffer {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Buffer> buffer_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace vendaro::platform
