// The bare text of a system error ("permission denied"), errno kept for IsNotExist.
#pragma once

#include "internal/platform/error.hpp"

namespace vendaro::platform::fs {

inline Error ErrnoError(int err) { return Error::FromErrno(ErrnoText(err), err); }

}  // namespace vendaro::platform::fs
