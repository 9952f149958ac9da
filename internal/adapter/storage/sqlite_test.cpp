#include "internal/adapter/storage/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/adapter/storage/paths.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::storage {
namespace {

namespace fs = platform::fs;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::MkdirTemp("", "storage-test-").value(); }
  void TearDown() override { ASSERT_TRUE(fs::RemoveAll(root_)); }
  std::shared_ptr<DB> OpenFresh() {
    auto db = Open(fs::Join(root_, "state/state.db"));
    EXPECT_TRUE(db) << db.error().What();
    return *db;
  }
  std::string root_;
};

// Open descriptors of this process that point at path.
int OpenFdsOn(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

TEST_F(StorageTest, OpenCreatesTheDirectoryAndSetsEveryPragma) {
  const mode_t old = ::umask(077);
  auto db = OpenFresh();
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(fs::Join(root_, "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  struct Case {
    const char* pragma;
    Value want;
  } cases[] = {
      {"PRAGMA journal_mode", "wal"}, {"PRAGMA foreign_keys", 1}, {"PRAGMA busy_timeout", 5000}};
  for (const auto& c : cases) {
    auto rows = db->Query(c.pragma);
    ASSERT_TRUE(rows) << rows.error().What();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0], c.want) << c.pragma;
  }

  // Foreign keys are enforced, and the failure carries SQLite's code.
  ASSERT_TRUE(
      db->Exec("CREATE TABLE p (id INTEGER PRIMARY KEY);"
               "CREATE TABLE c (p INTEGER REFERENCES p(id))"));
  const auto orphan = db->Exec("INSERT INTO c (p) VALUES (?)", {7});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().What(), "FOREIGN KEY constraint failed");
  ASSERT_NE(platform::As<SQLiteCode>(orphan.error()), nullptr);
  EXPECT_EQ(platform::As<SQLiteCode>(orphan.error())->code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(::access((db->Path() + "-wal").c_str(), F_OK), 0);
}

TEST_F(StorageTest, AFileThatIsNoDatabaseFailsAtTheFirstPragmaAndStaysClosed) {
  const std::string path = fs::Join(root_, "state.db");
  ASSERT_TRUE(fs::WriteFileAtomic(path, std::string(4096, 'x'), 0644));
  const auto db = Open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().What(), "PRAGMA journal_mode=WAL: file is not a database");
  EXPECT_EQ(OpenFdsOn(path), 0);
}

// The rows may hold credentials, so neither the database nor its log and shared-memory
// files are readable by others, whatever the umask, and wider modes left by an older run
// are narrowed at the next open.
TEST_F(StorageTest, TheDatabaseAndItsSideFilesArePrivate) {
  const mode_t old = ::umask(022);
  const std::string path = fs::Join(root_, "state/state.db");
  const auto modes = [&] {
    std::vector<std::string> out;
    for (const char* side : {"", "-wal", "-shm"}) {
      struct stat st {};
      out.push_back(::stat((path + side).c_str(), &st) == 0
                        ? fmt::format("{}{} {:o}", "state.db", side, st.st_mode & 07777)
                        : fmt::format("{}{} missing", "state.db", side));
    }
    return out;
  };
  const std::vector<std::string> all_private = {"state.db 600", "state.db-wal 600",
                                                "state.db-shm 600"};
  {
    auto db = OpenFresh();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (url TEXT)"));
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?)", {"https://alice:S3CRET@example.org/a"}));
    EXPECT_EQ(modes(), all_private);
    ASSERT_TRUE(db->Close());
  }
  // A database a run without this guard left behind, its side files still there.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO t VALUES ('x')", nullptr, nullptr, nullptr), SQLITE_OK);
  for (const char* side : {"", "-wal", "-shm"}) {
    ASSERT_EQ(::chmod((path + side).c_str(), 0644), 0) << side;
  }
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().What();
  EXPECT_EQ(modes(), all_private);
  auto rows = (*db)->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows) << rows.error().What();
  EXPECT_EQ((*rows)[0][0], Value(2));
  sqlite3_close(raw);
  ::umask(old);

  // A link in the database's place is refused rather than followed.
  const std::string link = fs::Join(root_, "linked.db");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  const auto linked = Open(link);
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().What(), ::testing::StartsWith("private " + link + ": "));
}

TEST_F(StorageTest, OpenReportsAnUncreatableDirectory) {
  ASSERT_TRUE(fs::WriteFileAtomic(fs::Join(root_, "plain"), "", 0644));
  const auto db = Open(fs::Join(root_, "plain/sub/state.db"));
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().What(),
              ::testing::StartsWith("mkdir " + fs::Join(root_, "plain/sub") + ": "));
}

TEST_F(StorageTest, ParametersAndNullableText) {
  auto db = OpenFresh();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, note TEXT, data BLOB)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  auto ins = db->Exec("INSERT INTO t (name, note, data) VALUES (?, ?, ?)",
                      {hostile, std::optional<std::string>{}, Blob{std::string("a\0b", 3)}});
  ASSERT_TRUE(ins) << ins.error().What();
  EXPECT_EQ(ins->RowsAffected, 1);
  EXPECT_EQ(ins->LastInsertID, 1);
  ASSERT_TRUE(db->Exec("INSERT INTO t (name, note) VALUES (?, ?)",
                       {"b", std::optional<std::string>("set")}));

  auto rows = db->Query("SELECT name, note, data FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0].Text(), hostile);
  EXPECT_EQ((*rows)[0][1].NullableText(), std::nullopt);
  EXPECT_EQ((*rows)[0][2], Value(Blob{std::string("a\0b", 3)}));
  EXPECT_EQ((*rows)[1][1].NullableText(), "set");

  const auto short_args = db->Query("SELECT * FROM t WHERE id = ?");
  ASSERT_FALSE(short_args);
  EXPECT_EQ(short_args.error().What(), "sql: expected 1 arguments, got 0");
}

TEST_F(StorageTest, TransactionsRollBackOnErrorAndException) {
  auto db = OpenFresh();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v INTEGER)"));
  const auto failed = db->Transaction([](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (1)"); !r) return platform::Fail(r.error());
    return platform::Fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "stop");
  const auto thrown = db->Transaction([](Tx& tx) -> Status {
    (void)tx.Exec("INSERT INTO t VALUES (2)");
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().What(), "transaction: boom");
  EXPECT_EQ(db->Query("SELECT count(*) FROM t").value()[0][0].Int(), 0);
}

TEST_F(StorageTest, ConcurrentWritersInTransactionsNeverInterleave) {
  auto db = OpenFresh();
  ASSERT_TRUE(
      db->Exec("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0);"
               "CREATE TABLE log (worker INTEGER, seen INTEGER)"));
  constexpr int kWorkers = 8, kRounds = 40;
  std::vector<std::thread> workers;
  std::atomic<int> failures = 0;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const auto st = db->Transaction([&](Tx& tx) -> Status {
          auto rows = tx.Query("SELECT n FROM counter");
          if (!rows) return platform::Fail(rows.error());
          const int64_t n = (*rows)[0][0].Int();
          auto log = tx.Prepare("INSERT INTO log VALUES (?, ?)");
          if (!log) return platform::Fail(log.error());
          if (auto r = log->Exec({w, n}); !r) return platform::Fail(r.error());
          std::this_thread::yield();  // invite another task to step in between read and write
          if (auto r = tx.Exec("UPDATE counter SET n = ?", {n + 1}); !r) {
            return platform::Fail(r.error());
          }
          return platform::Ok();
        });
        if (!st) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db->Query("SELECT n FROM counter").value()[0][0].Int(), kWorkers * kRounds);
  EXPECT_EQ(db->Query("SELECT count(DISTINCT seen) FROM log").value()[0][0].Int(),
            kWorkers * kRounds);
}

TEST_F(StorageTest, EveryCallAfterCloseFails) {
  auto db = OpenFresh();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v INTEGER)"));
  std::optional<Stmt> leaked;
  ASSERT_TRUE(db->Transaction([&](Tx& tx) -> Status {
    auto s = tx.Prepare("INSERT INTO t VALUES (?)");
    if (!s) return platform::Fail(s.error());
    leaked = *s;
    EXPECT_EQ(db->Close().error().What(), "sql: close inside a transaction");
    return platform::Ok();
  }));
  const auto stale = leaked->Exec({1});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().What(), "sql: statement is closed");

  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close());
  const auto is_closed = [](const platform::Error& e) { return platform::Is(e, ErrClosed()); };
  EXPECT_TRUE(is_closed(db->Exec("INSERT INTO t VALUES (1)").error()));
  EXPECT_TRUE(is_closed(db->Query("SELECT * FROM t").error()));
  EXPECT_TRUE(is_closed(db->Transaction([](Tx&) { return platform::Ok(); }).error()));
  EXPECT_TRUE(is_closed(leaked->Query({1}).error()));
  EXPECT_EQ(ErrClosed().What(), "sql: database is closed");
}

TEST(PathsTest, PathForEachScope) {
  struct Case {
    std::string_view scope;
    const char* data_home;
    std::string want;
  } cases[] = {
      {"system", "/ignored", "/var/lib/velmora-vendaro/state.db"},
      {"user", "/data", "/data/velmora-vendaro/state.db"},
      {"user", "", "/home/u/.local/share/velmora-vendaro/state.db"},
      {"users", "", "!invalid scope \"users\""},
  };
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  ::setenv("HOME", "/home/u", 1);
  for (const auto& c : cases) {
    ::setenv("XDG_DATA_HOME", c.data_home, 1);
    const auto got = PathFor(c.scope);
    EXPECT_EQ(got ? *got : "!" + got.error().What(), c.want) << c.scope;
  }
  ::unsetenv("XDG_DATA_HOME");
  home ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace vendaro::storage
