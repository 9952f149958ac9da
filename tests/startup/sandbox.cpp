/*
 * Builds the private view of the machine that the tests and benchmarks run in. The two namespace
 * functions unshare once per process and keep the status of that first attempt. FixedPaths::Mount
 * then puts a tmpfs below the scratch directory, overlays /etc and /var/lib with their upper and
 * work directories on it, mounts a tmpfs on /usr/local/share and, when nix is installed, binds a
 * failing stub over it. Each mount is recorded so the destructor detaches them in reverse.
 * DaemonSandbox runs the same steps for benchmarks and records a reason in error instead of
 * failing a test.
 */
#include "tests/startup/sandbox.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace vendaro::tests {
namespace {

platform::Error MountError(const std::string& what) {
  return platform::SysError("mount", what, errno);
}

}  // namespace

platform::Status EnterMountNamespace() {
  // Later calls, from any thread, return the first call's result without unsharing again.
  static std::once_flag once;
  static platform::Status result;
  std::call_once(once, [] {
    if (unshare(CLONE_NEWNS) != 0) {
      result = platform::Fail(platform::SysError("unshare", "mount namespace", errno));
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = platform::Fail(MountError("/ (private)"));
    }
  });
  return result;
}

platform::Status EnterNetworkNamespace() {
  static std::once_flag once;
  static platform::Status result;
  std::call_once(once, [] {
    if (unshare(CLONE_NEWNET) != 0)
      result = platform::Fail(platform::SysError("unshare", "network namespace", errno));
  });
  return result;
}

platform::Result<std::unique_ptr<FixedPaths>> FixedPaths::Mount(const std::string& scratch) {
  std::unique_ptr<FixedPaths> p(new FixedPaths());
  const std::string root = scratch + "/ns";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // Overlay upper and work directories must share one filesystem; this tmpfs holds both, so every
  // change is lost when it is unmounted.
  if (mount("vendaro-test", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return platform::Fail(MountError(root));
  p->mounts_.push_back(root);
  for (std::string dir : {"/etc", "/var/lib"}) {
    const std::string upper = root + dir + "-upper", work = root + dir + "-work";
    std::filesystem::create_directories(upper, ec);
    std::filesystem::create_directories(work, ec);
    // For /etc this gives
    // lowerdir=/etc,upperdir=<scratch>/ns/etc-upper,workdir=<scratch>/ns/etc-work: the real files
    // are visible, and writes land in the upper layer.
    const std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0)
      return platform::Fail(MountError(dir));
    p->mounts_.push_back(dir);
  }
  if (mount("vendaro-test", "/usr/local/share", "tmpfs", 0, "mode=0755") != 0) {
    return platform::Fail(MountError("/usr/local/share"));
  }
  p->mounts_.push_back("/usr/local/share");
  // An installed nix would evaluate at start-up and create /nix and root's caches on this
  // machine; in here it is a nix that fails at once.
  if (std::filesystem::exists("/usr/bin/nix")) {
    const std::string stub = root + "/nix";
    {
      std::ofstream out(stub);
      out << "#!/bin/sh\nexit 1\n";
    }
    std::filesystem::permissions(stub, std::filesystem::perms(0755), ec);
    if (mount(stub.c_str(), "/usr/bin/nix", nullptr, MS_BIND, nullptr) != 0)
      return platform::Fail(MountError("/usr/bin/nix"));
    p->mounts_.push_back("/usr/bin/nix");
  }
  // Nothing of this machine's own daemon may show through the lower layers.
  for (const char* own : {"/etc/velmora", "/var/lib/velmora-vendaro"})
    std::filesystem::remove_all(own, ec);
  return p;
}

FixedPaths::~FixedPaths() {
  // Reverse order takes the bind and the overlays off before the tmpfs that holds their files;
  // MNT_DETACH also detaches a mount that is still in use.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

DaemonSandbox::DaemonSandbox() {
  if (geteuid() != 0) {
    error = "needs root";
    return;
  }
  if (auto st = EnterMountNamespace(); !st) {
    error = st.error().What();
    return;
  }
  auto mounted = FixedPaths::Mount(scratch.Path());
  // Both steps run before either is checked, so a failure of either gives the same message and its
  // own error text is dropped.
  auto started = TestBus::Start();
  if (!mounted || !started) {
    error = "cannot prepare the fixed paths or the bus";
    return;
  }
  // When error stays empty, the paths and the bus are ready.
  paths = std::move(*mounted);
  bus = std::move(*started);
}

}  // namespace vendaro::tests
