// Errors as values: a text with a shared cause chain, compared by identity.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace vendaro::platform {

class Error {
 public:
  // A fresh error with its own identity.
  explicit Error(std::string text);
  Error(const char* text) : Error(std::string(text)) {}

  // The full text, causes included ("context: cause").
  const std::string& What() const { return node_->text; }
  // The wrapped error, or nullptr at the end of the chain.
  const Error* Cause() const { return cause_.get(); }
  // errno of a system call failure anywhere in the chain, or 0.
  int SysErrno() const;

  // Same identity: this very value (or a copy of it).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Builders used by Wrap, Errorf and the typed-payload helpers.
  static Error WithCause(std::string text, const Error& cause);
  static Error FromErrno(std::string text, int err);
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }

  const std::any& Payload() const { return node_->payload; }

 private:
  struct Node {
    std::string text;
    int sys_errno = 0;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const char* text) { return std::unexpected<Error>(Error(text)); }
inline Status Ok() { return {}; }

// "context: cause", cause reachable.
Error Wrap(std::string_view context, const Error& cause);
// A text built around the cause's text ("read %s: %w"), cause reachable.
Error WrapText(std::string text, const Error& cause);

// errors.New / fmt.Errorf without %w.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Walks the chain of err for target's identity.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = std::any_cast<T>(&e->Payload())) return p;
  }
  return nullptr;
}

// A failed system call: "<op> <path>: <lower-case strerror>", errno kept.
Error SysError(std::string_view op, std::string_view path, int err);
// Just the errno text, Go style ("no such file or directory").
std::string ErrnoText(int err);
// Some cause is ENOENT.
bool IsNotExist(const Error& err);

}  // namespace vendaro::platform

template <>
struct fmt::formatter<vendaro::platform::Error> : fmt::formatter<std::string_view> {
  auto format(const vendaro::platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
