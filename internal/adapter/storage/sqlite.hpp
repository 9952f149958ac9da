// The state database: one SQLite file per daemon, opened with WAL journaling, foreign keys
// and a busy time-out, and shared by every component that keeps tables in it.
//
// The handle is safe to use from many tasks at once: calls are serialised on its one
// connection, and a transaction holds the connection from BEGIN to COMMIT, so the
// statements of two transactions never interleave. After Close every call fails with
// "sql: database is closed".
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/storage/value.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::storage {

using platform::Result;
using platform::Status;

// The SQLite result code of a failed call, carried as the error's payload.
struct SQLiteCode {
  int code = 0;  // extended result code, e.g. SQLITE_CONSTRAINT_UNIQUE
};

// "sql: database is closed".
const platform::Error& ErrClosed();

namespace detail {
struct Conn;
struct StmtState;
}  // namespace detail

// A statement prepared inside a transaction; it lives until the transaction ends.
class Stmt {
 public:
  Result<ExecResult> Exec(const Args& args = {});
  Result<Rows> Query(const Args& args = {});

 private:
  friend class Tx;
  explicit Stmt(std::shared_ptr<detail::StmtState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StmtState> state_;
};

// The running transaction, handed to the body given to DB::Transaction.
class Tx {
 public:
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  // A statement to run many times within this transaction.
  Result<Stmt> Prepare(std::string_view sql);

  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}
  void FinalizeAll();
  std::shared_ptr<detail::Conn> conn_;
  std::vector<std::shared_ptr<detail::StmtState>> stmts_;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // One statement with its parameters (?1, ?, :name bound by position); a text of several
  // statements runs them all when no parameters are given.
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<Rows> Query(std::string_view sql, const Args& args = {});

  // Runs body between BEGIN IMMEDIATE and COMMIT; an error (or exception) from the body, or
  // a failing COMMIT, rolls back and is returned. Other tasks wait for the transaction.
  Status Transaction(const std::function<Status(Tx&)>& body);

  // Closes the connection; later calls fail with ErrClosed. Closing twice is harmless.
  Status Close();

  const std::string& Path() const;

 private:
  friend Result<std::shared_ptr<DB>> Open(const std::string& path);
  explicit DB(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<detail::Conn> conn_;
};

// The connection settings, in the order they run on a new connection.
inline constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA foreign_keys=ON",
    "PRAGMA busy_timeout=5000",
};

// The mode of the database file and of its side files ("-wal", "-shm", "-journal"): rows
// may hold credentials (a download URL's password, say).
inline constexpr mode_t kPrivateMode = 0600;

// Creates the parent directory (0755) and opens or creates the database, its file and side
// files with kPrivateMode (wider ones are narrowed first): "mkdir %s: %w", "open %s: %w",
// "chmod %s: %w", or "<pragma>: <sqlite message>".
Result<std::shared_ptr<DB>> Open(const std::string& path);

}  // namespace vendaro::storage
