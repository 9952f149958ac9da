/*
 * Implements the Error chain. Each constructed Error gets a new shared node whose pointer is its
 * identity, causes are kept as shared copies, and lookups walk the chain from the outer error
 * inward.
 */
#include "internal/platform/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vendaro::platform {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::WithCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  // The cause is copied with its node pointer intact, so Is can still find the original identity
  // through the wrapper.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::FromErrno(std::string text, int err) {
  Error e(std::move(text));
  e.node_->sys_errno = err;
  return e;
}

int Error::SysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->sys_errno != 0) return e->node_->sys_errno;
  }
  return 0;
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.What();
  return Error::WithCause(std::move(text), cause);
}

Error WrapText(std::string text, const Error& cause) {
  return Error::WithCause(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  // The first letter is lowered so that the text reads like the other lower-case messages.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return Error::FromErrno(std::move(text), err);
}

bool IsNotExist(const Error& err) { return err.SysErrno() == ENOENT; }

}  // namespace vendaro::platform
