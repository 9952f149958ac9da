// The scaled bounds of test waits (internal/platform/test_waits.hpp), under the kit's namespace.
#pragma once

#include "internal/platform/test_waits.hpp"

namespace vendaro::testkit {

using platform::test_waits::Bound;
using platform::test_waits::kBound;
using platform::test_waits::kProcessBound;
using platform::test_waits::TimeScale;

}  // namespace vendaro::testkit
