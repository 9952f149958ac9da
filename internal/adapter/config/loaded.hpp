// A loaded record that is complete even when loading failed part-way.
#pragma once

#include "internal/platform/error.hpp"

namespace vendaro::config {

template <class T>
struct Loaded {
  T value;                  // always complete: defaults overlaid by what was read
  platform::Status status;  // the first failure, if any
};

}  // namespace vendaro::config
