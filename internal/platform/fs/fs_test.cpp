/*
 * Tests the fs path helpers and file operations against a real temporary directory. FsTest makes a
 * fresh directory for each test in SetUp and removes it in TearDown, and tests build every file
 * under root_ through At. Umask sets the process umask for one scope, so a test can check that
 * modes come out exact whatever the umask is. The checks pin exact error texts, symlinks that must
 * not be followed, ".tmp" files that must not be left behind, and concurrent writers. HomeTest
 * sets the environment for each case and restores HOME afterwards.
 */
#include "internal/platform/fs/fs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/fs/remove_on_exit.hpp"
#include "internal/platform/fs/test_trees.hpp"

namespace vendaro::platform::fs {
namespace {

using ::testing::HasSubstr;

class FsTest : public ::testing::Test {
 protected:
  // With an empty dir, MkdirTemp uses $TMPDIR, or /tmp when that is unset or empty.
  void SetUp() override { root_ = MkdirTemp("", "fs-test-").value(); }
  // TearDown also runs after a fatal assertion in the test body, so the tree goes even when a test
  // fails.
  void TearDown() override { ASSERT_TRUE(RemoveAll(root_)); }
  std::string At(std::string_view rel) const { return Join(root_, rel); }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // lstat reports a link's own mode rather than its target's; the mask keeps the permission,
    // setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }
  static void Put(const std::string& path, std::string_view data) {
    ASSERT_TRUE(WriteFileAtomic(path, data, 0644));
  }
  std::string root_;
};

// Restores the umask at the end of a scope.
struct Umask {
  // ::umask returns the previous mask, which is kept in old and put back by the destructor.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// Dir trims trailing slashes before cutting, so "/a/b/" gives "/a"; Base of "" is "." and of "//"
// is "/".
TEST(PathTest, DirAndJoin) {
  struct Case {
    std::string_view path, dir;
  } cases[] = {{"a/b/c", "a/b"}, {"c", "."}, {"/c", "/"}, {"/a/b/", "/a"}, {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(Dir(c.path), c.dir) << c.path;
  struct BaseCase {
    std::string_view path, base;
  } bases[] = {{"a/b/c", "c"}, {"c", "c"},  {"/c", "c"},     {"/a/b/", "b"},
               {"a//", "a"},   {"/", "/"},  {"//", "/"},     {"///", "/"},
               {"", "."},      {"./", "."}, {"/a/..", ".."}, {"x.AppImage", "x.AppImage"}};
  for (const auto& c : bases) EXPECT_EQ(Base(c.path), c.base) << c.path;
  // Join drops the first part's trailing slash and the second part's leading slashes, so exactly
  // one separator remains.
  EXPECT_EQ(Join("/etc/", "/x"), "/etc/x");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("", "b"), "b");
  // Clean keeps leading ".." in a relative path but drops any ".." above the root, so "/a/../.."
  // becomes "/".
  struct Clean {
    const char* in;
    const char* want;
  } cleans[] = {{"", "."},
                {"/", "/"},
                {"a//b/./c/", "a/b/c"},
                {"/a/../..", "/"},
                {"a/../../b", "../b"},
                {"../../b", "../../b"},
                {"../../../a/../b", "../../../b"},
                {"a/b/../../../..", "../.."},
                {"/x/y/../z", "/x/z"},
                {"/../a/./b/", "/a/b"}};
  for (const Clean& c : cleans) EXPECT_EQ(fs::Clean(c.in), c.want) << c.in;
}

// Each case leaves a stale, longer "file.tmp" with a different mode. The result must still have
// exactly c.mode and exactly "new", so neither the stale file's mode nor its trailing bytes may
// carry over.
TEST_F(FsTest, WriteGivesExactModeWhateverUmaskAndStaleTemp) {
  struct Case {
    mode_t umask, mode, stale_mode;
  } cases[] = {{077, 0644, 0600}, {0, 0600, 0666}, {022, 0600, 0777}};
  for (const auto& c : cases) {
    Umask u(c.umask);
    const std::string path = At("file");
    // No ".tmp" survives the previous case (checked below), so this always creates a new file,
    // with stale_mode narrowed by the umask.
    const int stale = ::open((path + ".tmp").c_str(), O_CREAT | O_WRONLY, c.stale_mode);
    ASSERT_GE(stale, 0);
    ASSERT_EQ(::write(stale, "stale-and-longer", 16), 16);
    ::close(stale);
    ASSERT_TRUE(WriteFileAtomic(path, "new", c.mode));
    EXPECT_EQ(ModeOf(path), c.mode);
    EXPECT_EQ(ReadFile(path).value(), "new");
    EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0) << "temporary file left behind";
  }
}

// A symlink planted at "file.tmp" points to victim. Writing "file" must leave the victim's content
// and its 0644 mode as they were.
TEST_F(FsTest, WriteNeverFollowsAPlantedTemporaryLink) {
  const std::string victim = At("victim");
  Put(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), At("file.tmp").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(At("file"), "data", 0600));
  EXPECT_EQ(ReadFile(victim).value(), "precious");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_EQ(ReadFile(At("file")).value(), "data");
}

TEST_F(FsTest, FailedWritesNameThePathAndLeaveNoTemporaryFile) {
  // A missing directory: the temporary file cannot be created.
  const auto missing = WriteFileAtomic(At("no/such/file"), "x", 0644);
  ASSERT_FALSE(missing);
  // The outer "write" and inner "open" texts both name the temporary path, and IsNotExist still
  // sees ENOENT through the wrapping.
  EXPECT_EQ(missing.error().What(), "write " + At("no/such/file.tmp") + ": open " +
                                        At("no/such/file.tmp") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A non-empty directory in the way: the rename fails and the temporary file goes.
  ASSERT_TRUE(MkdirAll(At("busy/inside"), 0755));
  // "busy" is a directory that is not empty, so renaming the temporary file onto it fails; only
  // the prefix of the text is fixed.
  const auto blocked = WriteFileAtomic(At("busy"), "x", 0644);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().What(),
              HasSubstr("rename " + At("busy.tmp") + " -> " + At("busy") + ": "));
  EXPECT_NE(::access(At("busy.tmp").c_str(), F_OK), 0);
  // The directory in the way and its contents must survive the failed write.
  EXPECT_EQ(ModeOf(At("busy/inside")), 0755u);
}

// Eight threads each write the same path ten times. Every write must succeed, and the result must
// be 4096 copies of a single letter, never a mix of two writers.
TEST_F(FsTest, ConcurrentWritersOfOnePathTakeTurns) {
  const std::string path = At("shared");
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      // Writer w writes its own letter, 'a' to 'h', so any interleaving would show as mixed
      // letters.
      const std::string body(4096, static_cast<char>('a' + w));
      for (int i = 0; i < 10; ++i) {
        if (!WriteFileAtomic(path, body, 0644)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  const std::string got = ReadFile(path).value();
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got, std::string(4096, got[0])) << "one writer's whole content";
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

TEST_F(FsTest, ReadFileOfMissingFile) {
  const auto r = ReadFile(At("gone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "read " + At("gone") + ": open " + At("gone") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
}

// A read is bounded by its limit, and a FIFO (which would wait for a writer) or a directory
// in a file's place is refused at once.
TEST_F(FsTest, ReadFileHoldsItsLimitAndReadsOnlyRegularFiles) {
  Put(At("file"), std::string(100, 'x'));
  EXPECT_EQ(ReadFile(At("file"), 100).value().size(), 100u);
  // At limit 99, the single 100-byte chunk is larger than 99 - 0, so ReadFile fails before
  // appending anything.
  auto over = ReadFile(At("file"), 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().What(), "read " + At("file") + ": larger than 99 bytes");

  // Opening the FIFO without a writer would block unless ReadFile opens it non-blocking; the test
  // would hang rather than fail.
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MkdirAll(At("dir"), 0755));
  for (const char* odd : {"fifo", "dir"}) {
    auto r = ReadFile(At(odd));
    ASSERT_FALSE(r) << odd;
    EXPECT_EQ(r.error().What(), "read " + At(odd) + ": not a regular file");
  }
}

// A copy replaces its target whole, with exactly its mode; a source that is no regular file
// (or is missing) leaves the target as it was and no temporary file behind.
TEST_F(FsTest, CopyFileAtomicReplacesWholeOrNotAtAll) {
  // 3 MiB + 17 bytes spans many read chunks and ends in an odd tail; i * 7 truncated to char gives
  // varied bytes, including zeros.
  std::string big(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Put(At("source"), big);
  Put(At("target"), "old");
  ASSERT_TRUE(CopyFileAtomic(At("source"), At("target"), 0755));
  EXPECT_EQ(ReadFile(At("target")).value(), big);
  EXPECT_EQ(ModeOf(At("target")), 0755u);

  Put(At("target"), "old");
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  // The FIFO is refused as not regular and "gone" as missing; either way "target" keeps "old".
  for (const char* source : {"fifo", "gone"}) {
    EXPECT_FALSE(CopyFileAtomic(At(source), At("target"), 0644)) << source;
    EXPECT_EQ(ReadFile(At("target")).value(), "old") << source;
    EXPECT_FALSE(ReadFile(At("target.tmp"))) << source;
  }
}

TEST_F(FsTest, MkdirAllCreatesParentsWithExactMode) {
  // Under umask 077, a plain mkdir would give 0700, so 0711 and 0755 show that MkdirAll sets modes
  // exactly.
  Umask u(077);
  ASSERT_TRUE(MkdirAll(At("a"), 0711));
  ASSERT_TRUE(MkdirAll(At("a/b/c"), 0755));
  EXPECT_EQ(ModeOf(At("a")), 0711u) << "an existing directory is left alone";
  EXPECT_EQ(ModeOf(At("a/b")), 0755u);
  EXPECT_EQ(ModeOf(At("a/b/c")), 0755u);
  // An existing directory keeps its mode even when a different one is asked for.
  ASSERT_TRUE(MkdirAll(At("a/b/c"), 0700));
  EXPECT_EQ(ModeOf(At("a/b/c")), 0755u);

  Put(At("plain"), "");
  // "plain" is a file, so creating "plain/sub" fails; the outer text names the requested dir and
  // the inner one the failing component.
  const auto blocked = MkdirAll(At("plain/sub"), 0755);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().What(), HasSubstr("mkdir " + At("plain/sub") + ": mkdir "));
}

// Remove reports a missing path as not-exist, RemoveIfExists accepts that, and Remove also takes
// an empty directory.
TEST_F(FsTest, RemoveAndRemoveIfExists) {
  Put(At("f"), "x");
  EXPECT_TRUE(Remove(At("f")));
  const auto again = Remove(At("f"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "remove " + At("f") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(again.error()));
  EXPECT_TRUE(RemoveIfExists(At("f")));
  ASSERT_TRUE(MkdirAll(At("d"), 0755));
  EXPECT_TRUE(Remove(At("d")));
}

TEST_F(FsTest, RemoveOnExitRemovesWhatIsThereWhenTheScopeEnds) {
  {
    // The file is created after the guard, which removes whatever is at the path when the scope
    // ends.
    RemoveOnExit staged(At("staged"));
    Put(At("staged"), "x");
  }
  EXPECT_FALSE(ReadFile(At("staged")));
  {
    RemoveOnExit moved(At("moved"));  // renamed away before the end: nothing to remove
  }
  ASSERT_TRUE(MkdirAll(At("d/inner"), 0755));
  {
    RemoveOnExit full(At("d"));  // a directory that is not empty stays
  }
  EXPECT_EQ(ModeOf(At("d/inner")), 0755u);
}

TEST_F(FsTest, ALockIsHeldUntilItsDescriptorCloses) {
  auto first = LockFile(At("lock"));
  ASSERT_TRUE(first) << first.error().What();
  struct stat st;
  ASSERT_EQ(::stat(At("lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // FD_CLOEXEC keeps the lock's descriptor out of exec'd children.
  EXPECT_TRUE(::fcntl(*first, F_GETFD) & FD_CLOEXEC);

  // flock locks belong to the open file description, so a second open in the same process is
  // refused while the first is open.
  const auto second = LockFile(At("lock"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "lock " + At("lock") + ": resource temporarily unavailable");
  ::close(*first);
  auto third = LockFile(At("lock"));
  ASSERT_TRUE(third) << third.error().What();
  ::close(*third);

  ASSERT_EQ(::symlink(At("target").c_str(), At("link").c_str()), 0);
  // The link is not followed, so its missing target is not created either.
  EXPECT_FALSE(LockFile(At("link")));
  EXPECT_FALSE(::access(At("target").c_str(), F_OK) == 0) << "a link is never followed";
}

// Links inside the tree and a link passed as the root are removed as links; nothing they point to
// is touched. A path that was never there counts as removed.
TEST_F(FsTest, RemoveAllKeepsLinkTargets) {
  ASSERT_TRUE(MkdirAll(At("outside"), 0755));
  Put(At("outside/keep"), "x");
  ASSERT_TRUE(MkdirAll(At("tree/a/b"), 0755));
  Put(At("tree/a/b/f"), "x");
  ASSERT_EQ(::symlink(At("outside").c_str(), At("tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(At("outside/keep").c_str(), At("tree/filelink").c_str()), 0);
  ASSERT_EQ(::symlink(At("outside").c_str(), At("toplink").c_str()), 0);

  EXPECT_TRUE(RemoveAll(At("tree")));
  EXPECT_TRUE(RemoveAll(At("toplink")));
  EXPECT_TRUE(RemoveAll(At("never-there")));
  EXPECT_NE(::access(At("tree").c_str(), F_OK), 0);
  EXPECT_NE(::access(At("toplink").c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(At("outside/keep")).value(), "x");
}

// A tree can be made deeper than any path can name; removing it holds a descriptor and a
// stack frame per level, so the levels below the bound are left and reported.
TEST_F(FsTest, RemoveAllGoesNoDeeperThanItsBound) {
  ASSERT_TRUE(MkdirAll(At("deep"), 0755));
  // 4000 levels is more than kMaxRemoveDepth, so the removal stops at the bound and reports
  // "nested too deeply".
  ASSERT_TRUE(testing::MakeDeepTree(At("deep"), 4000));
  ASSERT_TRUE(MkdirAll(At("bound"), 0755));
  // The deepest directory here sits at depth kMaxRemoveDepth, where RemoveTree only tries rmdir;
  // it is empty, so it goes, and so does the whole tree.
  ASSERT_TRUE(testing::MakeDeepTree(At("bound"), kMaxRemoveDepth));
  Status deep = Ok(), bound = Ok();
  // The 1 MiB stack checks that recursion down to the bound fits in a small thread stack.
  ASSERT_TRUE(testing::RunOnSmallStack([&] {
    deep = RemoveAll(At("deep"));
    bound = RemoveAll(At("bound"));
  }));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().What(), HasSubstr("nested too deeply"));
  EXPECT_TRUE(bound) << bound.error().What();
  EXPECT_NE(::access(At("bound").c_str(), F_OK), 0);
  // What is left of "deep" is removed one level at a time through descriptors, which no single
  // path could name.
  EXPECT_TRUE(testing::RemoveDeepTree(At("deep")));
}

TEST_F(FsTest, WalkVisitsEverythingWithoutFollowingLinks) {
  ASSERT_TRUE(MkdirAll(At("w/a/b"), 0755));
  ASSERT_TRUE(MkdirAll(At("elsewhere"), 0755));
  Put(At("elsewhere/hidden"), "");
  Put(At("w/a/b/f"), "");
  ASSERT_EQ(::symlink(At("elsewhere").c_str(), At("w/link").c_str()), 0);

  std::set<std::string> seen;
  ASSERT_TRUE(WalkAt(AT_FDCWD, At("w"), [&](const WalkEntry& e) {
    // Paths are relative to the walked root, and a link is marked by its lstat mode; "hidden"
    // behind the link must not appear.
    seen.insert(e.path + (S_ISLNK(e.st.st_mode) ? "@" : ""));
    return true;
  }));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "a/b", "a/b/f", "link@"}));

  // Entries that vanish between the listing and their lstat are passed over, and the end of
  // the listing after them is no error: the first visit removes every other file.
  ASSERT_TRUE(MkdirAll(At("v"), 0755));
  for (const char* f : {"1", "2", "3", "4"}) Put(At("v/") + f, "");
  std::vector<std::string> met;
  const auto walked = WalkAt(AT_FDCWD, At("v"), [&](const WalkEntry& e) {
    met.push_back(e.path);
    for (const char* f : {"1", "2", "3", "4"}) {
      if (e.path != f) ::unlink((At("v/") + f).c_str());
    }
    return true;
  });
  EXPECT_TRUE(walked) << walked.error().What();
  // Only the first entry survives its own visit, so the other three are met as vanished and
  // skipped.
  EXPECT_EQ(met.size(), 1u);

  int visits = 0;
  // The callback returns false on its second visit, which ends the walk early; WalkAt still
  // succeeds and nothing more is visited.
  ASSERT_TRUE(WalkAt(AT_FDCWD, At("w"), [&](const WalkEntry&) { return ++visits < 2; }));
  EXPECT_EQ(visits, 2);
  // A root that is a symlink is not followed, so the walk fails.
  EXPECT_FALSE(WalkAt(AT_FDCWD, At("w/link"), [](const WalkEntry&) { return true; }));
}

}  // namespace
}  // namespace vendaro::platform::fs

namespace vendaro::platform::fs {
namespace {

// A set but empty variable counts as unset, for both the base variable and HOME.
TEST(HomeTest, UserBaseDirPrefersTheVariableThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;  // "!" + error text for a failure
  } cases[] = {
      {"/x/config", "/home/u", "/x/config"},
      {"", "/home/u", "/home/u/.config"},
      {nullptr, "/home/u", "/home/u/.config"},
      {"", "", "!home dir: $HOME is not defined"},
      {nullptr, nullptr, "!home dir: $HOME is not defined"},
  };
  const auto set = [](const char* name, const char* value) {
    // A null value means the variable is removed rather than set to empty.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  };
  const char* old_home = std::getenv("HOME");
  // HOME is copied, because setenv may change the memory that getenv's pointer refers to.
  const std::string saved_home = old_home ? old_home : "";
  for (const auto& c : cases) {
    set("VENDARO_TEST_BASE", c.xdg);
    set("HOME", c.home);
    const auto got = UserBaseDir("VENDARO_TEST_BASE", ".config");
    EXPECT_EQ(got ? *got : "!" + got.error().What(), c.want);
  }
  ::unsetenv("VENDARO_TEST_BASE");
  set("HOME", old_home ? saved_home.c_str() : nullptr);
}

}  // namespace
}  // namespace vendaro::platform::fs
