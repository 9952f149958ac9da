// The peak of the heap memory that one thread holds while a probe is alive, for tests that
// bound what a step may cost in memory. Counts operator new and delete of this test program.
#pragma once

#include <cstdint>

namespace vendaro::appimage::testing {

class allocProbe {
 public:
  allocProbe();  // starts counting on the calling thread
  ~allocProbe();
  // The most bytes held at once (beyond what was held at the start).
  int64_t peak() const;
};

}  // namespace vendaro::appimage::testing
