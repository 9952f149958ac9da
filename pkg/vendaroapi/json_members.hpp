// Reading a record's members one key after the other, stopping at the first failure.
// Used by the codecs of this directory only.
#pragma once

#include <utility>

#include "internal/platform/json.hpp"

namespace vendaro::api {

class MemberReader {
 public:
  explicit MemberReader(const platform::Json& in) : in_(in) {}

  template <class T>
  MemberReader& operator()(const char* key, T& out) {
    if (status_) status_ = platform::Get(in_, key, out);
    return *this;
  }
  // Decodes the whole object onto an embedded record (its members sit at the top level).
  template <class R>
  MemberReader& Embedded(R& out) {
    if (status_) status_ = FromJson(in_, out);
    return *this;
  }

  platform::Status Done() { return std::move(status_); }

 private:
  const platform::Json& in_;
  platform::Status status_;
};

}  // namespace vendaro::api
