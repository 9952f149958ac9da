// The daemon's fixed paths made private and empty for a test or a benchmark: a mount
// namespace for the calling thread and the processes it starts, overlays over /etc and
// /var/lib whose changes land on a scratch tmpfs, and an empty tmpfs over /usr/local/share.
// Needs root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.hpp"
#include "tests/harness/child.hpp"
#include "tests/harness/test_bus.hpp"

namespace vendaro::tests {

// Moves the calling thread into a mount namespace of its own, with private propagation;
// once per process.
platform::Status EnterMountNamespace();

// Moves the calling thread into a network namespace of its own, which has nothing but a
// loopback device that is down: what the daemon would fetch (the catalog map at start, the
// catalogues of a refresh) fails at once instead of leaving the machine. Once per process.
platform::Status EnterNetworkNamespace();

class FixedPaths {
 public:
  // Mounts below scratch (an existing directory); /etc/velmora and /var/lib/velmora-vendaro
  // are absent afterwards.
  static platform::Result<std::unique_ptr<FixedPaths>> Mount(const std::string& scratch);
  // Unmounts everything again.
  ~FixedPaths();
  FixedPaths(const FixedPaths&) = delete;
  FixedPaths& operator=(const FixedPaths&) = delete;

 private:
  FixedPaths() = default;
  std::vector<std::string> mounts_;
};

// What a benchmark of the real daemon runs in: the calling thread in a mount namespace of
// its own (once per process), the fixed paths private below a scratch directory, and a
// private system bus. error says why not (not root, a mount or the bus failed).
struct DaemonSandbox {
  TempDir scratch;
  std::unique_ptr<FixedPaths> paths;
  std::unique_ptr<TestBus> bus;
  std::string error;

  DaemonSandbox();
};

}  // namespace vendaro::tests
