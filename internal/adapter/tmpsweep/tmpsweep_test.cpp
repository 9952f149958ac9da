#include "internal/adapter/tmpsweep/tmpsweep.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/test_trees.hpp"
#include "internal/platform/test_waits.hpp"

namespace vendaro::tmpsweep {
namespace {

namespace fs = platform::fs;
using platform::Time;

constexpr int64_t kNow = 2'000'000'000;
const std::string kPrivateLine =
    "1290 1101 254:0 /tmp/systemd-private-5f2e-vendaro-system.service-Ab12/tmp /tmp "
    "rw,nosuid,nodev shared:611 - ext4 /dev/vda rw";
const std::string kSharedLine = "31 1 254:0 / /tmp rw,relatime shared:1 - ext4 /dev/vda rw";

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::MkdirTemp("", "tmpsweep-test-").value();
    tmp_ = At("tmp");
    ASSERT_TRUE(fs::MkdirAll(tmp_, 0755));
    opts_.mountinfo = At("mountinfo");
    opts_.tmp = tmp_;
    opts_.tmpdir = [] { return std::string(); };
    opts_.now = [] { return Time::FromUnix(kNow); };
    Mounts(kPrivateLine + "\n");
  }
  void TearDown() override { ASSERT_TRUE(fs::RemoveAll(root_)); }

  std::string At(std::string_view rel) const { return fs::Join(root_, rel); }
  void Mounts(const std::string& text) {
    ASSERT_TRUE(fs::WriteFileAtomic(opts_.mountinfo, text, 0644));
  }
  // A file (or, with a trailing "/", a directory) aged by `age_s` seconds.
  static void Make(const std::string& path, int64_t age_s) {
    if (path.ends_with("/")) {
      ASSERT_TRUE(fs::MkdirAll(path, 0755));
    } else if (::access(path.c_str(), F_OK) != 0) {
      ASSERT_TRUE(fs::MkdirAll(fs::Dir(path), 0755));
      ASSERT_TRUE(fs::WriteFileAtomic(path, "x", 0644));
    }
    Age(path, age_s);
  }
  static void Age(const std::string& path, int64_t age_s) {
    const timespec t{static_cast<time_t>(kNow - age_s), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string root_, tmp_;
  Options opts_;
};

TEST(IsPrivateTest, MountTable) {
  struct Case {
    std::string name, table;
    bool want;
  } cases[] = {
      {"private tmp", "22 1 0:21 / / rw - ext4 /dev/vda rw\n" + kPrivateLine + "\n", true},
      {"last line without newline", kPrivateLine, true},
      {"shared tmp", kSharedLine + "\n", false},
      {"private root elsewhere",
       "1291 1101 254:0 /var/tmp/systemd-private-5f2e-x.service-Cd/tmp /var/tmp rw - ext4 a rw",
       false},
      {"four fields", "1 2 /systemd-private-x /tmp", false},
      {"empty", "", false},
  };
  const std::string dir = fs::MkdirTemp("", "mountinfo-").value();
  Options opts;
  opts.mountinfo = fs::Join(dir, "mountinfo");
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::WriteFileAtomic(opts.mountinfo, c.table, 0644));
    EXPECT_EQ(isPrivate(opts), c.want) << c.name;
  }
  opts.mountinfo = fs::Join(dir, "missing");
  EXPECT_FALSE(isPrivate(opts));
  ASSERT_TRUE(fs::RemoveAll(dir));
}

TEST_F(SweepTest, RemovesOldEntriesOnly) {
  Make(At("outside"), 5000);  // a link target outside the swept directory
  struct Entry {
    std::string path;  // relative to tmp; "/" at the end makes a directory
    int64_t age_s;
    bool kept;
  } entries[] = {
      {"old-file", 900, false},           {"young-file", 899, true},
      {"old-tree/sub/deep", 4000, false}, {"old-tree/sub/", 4000, false},
      {"old-tree/", 4000, false},         {"recent-inside/sub/fresh", 60, true},
      {"recent-inside/sub/", 4000, true}, {"recent-inside/", 4000, true},
      {"young-dir/", 10, true},
  };
  for (const auto& e : entries) Make(fs::Join(tmp_, e.path), e.age_s);
  ASSERT_EQ(::symlink(At("outside").c_str(), fs::Join(tmp_, "old-link").c_str()), 0);
  Age(fs::Join(tmp_, "old-link"), 1000);
  ASSERT_EQ(::symlink(At("outside").c_str(), fs::Join(tmp_, "young-link").c_str()), 0);
  Age(fs::Join(tmp_, "young-link"), 1);

  platform::CapturingLogger log;
  Sweep(log.logger(), opts_);

  for (const auto& e : entries) EXPECT_EQ(Exists(fs::Join(tmp_, e.path)), e.kept) << e.path;
  EXPECT_FALSE(Exists(fs::Join(tmp_, "old-link")));
  EXPECT_TRUE(Exists(fs::Join(tmp_, "young-link")));
  EXPECT_TRUE(Exists(At("outside")));
  EXPECT_NE(log.Find({"level=INFO", "swept private tmp", "removed=3"}), "");

  // Nothing more to remove: nothing is logged.
  platform::CapturingLogger quiet;
  Sweep(quiet.logger(), opts_);
  EXPECT_TRUE(quiet.Lines().empty());
}

// Whatever writes the private tmp (a tool run as another user) can nest directories without
// end. An old tree deeper than a removal goes is kept, without being walked to its bottom;
// one within the bound goes, and so does the rest.
TEST_F(SweepTest, ATreeNestedWithoutEndIsKeptAndTheRestSwept) {
  struct Case {
    std::string name;
    int depth;
    bool kept;
  } cases[] = {{"deep", 4000, true}, {"within", fs::kMaxRemoveDepth - 1, false}};
  for (const auto& c : cases) {
    Make(fs::Join(tmp_, c.name) + "/", 4000);
    ASSERT_TRUE(fs::testing::MakeDeepTree(fs::Join(tmp_, c.name), c.depth, kNow - 4000));
  }
  Make(fs::Join(tmp_, "old-file"), 4000);
  ASSERT_TRUE(fs::testing::RunOnSmallStack([&] { Sweep(nullptr, opts_); }));
  for (const auto& c : cases) EXPECT_EQ(Exists(fs::Join(tmp_, c.name)), c.kept) << c.name;
  EXPECT_FALSE(Exists(fs::Join(tmp_, "old-file")));
  EXPECT_TRUE(fs::testing::RemoveDeepTree(fs::Join(tmp_, "deep")));
}

TEST_F(SweepTest, OnlyAPrivateTmpAndATmpdirOnItAreSwept) {
  const std::string shm_base = "/dev/shm";
  struct Case {
    std::string name, mounts;
    bool tmpdir_other_mount;
    bool swept;
  } cases[] = {
      {"private", kPrivateLine, false, true},
      {"shared", kSharedLine, false, false},
      {"tmpdir on another mount", kPrivateLine, true, false},
  };
  for (const auto& c : cases) {
    std::string dir = tmp_;
    if (c.tmpdir_other_mount) {
      auto shm = fs::MkdirTemp(shm_base, "tmpsweep-test-");
      if (!shm) GTEST_SKIP() << "no " << shm_base;
      dir = *shm;
    }
    Make(fs::Join(dir, "old"), 3600);
    Mounts(c.mounts);
    opts_.tmpdir = [dir] { return dir; };
    Sweep(nullptr, opts_);
    EXPECT_EQ(Exists(fs::Join(dir, "old")), !c.swept) << c.name;
    if (c.tmpdir_other_mount) {
      ASSERT_TRUE(fs::RemoveAll(dir));
    }
  }

  // TMPDIR names another directory on the private mount: that one is swept.
  const std::string other = At("other");
  Make(fs::Join(other, "old"), 3600);
  Make(fs::Join(tmp_, "old"), 3600);
  Mounts(kPrivateLine);
  opts_.tmpdir = [other] { return other; };
  Sweep(nullptr, opts_);
  EXPECT_FALSE(Exists(fs::Join(other, "old")));
  EXPECT_TRUE(Exists(fs::Join(tmp_, "old")));
}

// Another file system mounted inside the swept tree, in a mount namespace of a child of its
// own, survives: the mount point at the top and a tree that holds one below.
TEST_F(SweepTest, MountsOfOtherFileSystemsInsideTheTreeSurvive) {
  const std::string top_mount = fs::Join(tmp_, "mounted/");
  const std::string nested_mount = fs::Join(tmp_, "holder/inner/");
  Make(top_mount, 4000);
  Make(nested_mount, 4000);
  Make(fs::Join(tmp_, "holder/"), 4000);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2: this machine gives no mount namespace; 1: a file on the other file system was removed.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(2);
    }
    for (const std::string& dir : {top_mount, nested_mount}) {
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(2);
      const std::string file = fs::Join(dir, "payload");
      if (!fs::WriteFileAtomic(file, "x", 0644)) ::_exit(2);
      for (const std::string& path : {file, dir}) {
        const timespec t{static_cast<time_t>(kNow - 4000), 0};
        const timespec times[2] = {t, t};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) ::_exit(2);
      }
    }
    Sweep(nullptr, opts_);
    const bool kept =
        Exists(fs::Join(top_mount, "payload")) && Exists(fs::Join(nested_mount, "payload"));
    ::_exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a file on a mounted file system was swept";
}

// Waits for cond, at most the bound.
bool Eventually(const std::function<bool()>& cond) {
  const auto until =
      std::chrono::steady_clock::now() + platform::test_waits::Bound(platform::test_waits::kBound);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(SweepTest, StartSweepsAtOnceThenOnTicksThatAreNotBusy) {
  Make(fs::Join(tmp_, "first"), 3600);
  opts_.interval = std::chrono::milliseconds(5);
  std::atomic<bool> busy = true;
  std::atomic<int> probes = 0;
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  Start(
      ctx, nullptr,
      [&] {
        ++probes;
        return busy.load();
      },
      opts_);
  EXPECT_FALSE(Exists(fs::Join(tmp_, "first"))) << "the first sweep runs on the caller's task";

  Make(fs::Join(tmp_, "later"), 3600);
  ASSERT_TRUE(Eventually([&] { return probes >= 5; }));
  EXPECT_TRUE(Exists(fs::Join(tmp_, "later"))) << "busy ticks must not sweep";
  busy = false;
  EXPECT_TRUE(Eventually([&] { return !Exists(fs::Join(tmp_, "later")); }));

  // After the end of the context no tick probes, so none can start a sweep. A sweep handed
  // off just before may still be running (it is not interrupted), so the directory itself
  // tells nothing here: every file written now is old by the test clock.
  cancel();
  const int after_cancel = probes + 1;  // a tick may be under way while cancelling
  platform::Context::Background().Sleep(std::chrono::milliseconds(50));  // ten intervals
  EXPECT_LE(probes, after_cancel);
}

}  // namespace
}  // namespace vendaro::tmpsweep
