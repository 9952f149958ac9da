/*
 * Wraps a single SQLite connection that DB, Tx and Stmt share through one Conn, with each use
 * serialized by its recursive mutex. Open creates the parent directory and narrows the database
 * file and its side files to kPrivateMode. It then opens the connection and runs every entry of
 * kPragmas. Exec and Query run SQL text one statement at a time. Transaction brackets a body with
 * BEGIN IMMEDIATE and COMMIT, or a ROLLBACK, and finalizes the statements prepared inside it when
 * the body ends. SQLite failures are returned as Errors carrying the SQLite code as payload.
 */
#include "internal/adapter/storage/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::storage {

using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Ok;

namespace detail {

// The one connection. Every call holds mu while it uses db; a transaction holds it from
// BEGIN to COMMIT. The mutex is recursive so that the body of a transaction can use the
// handle, its Tx and its statements on its own task.
struct Conn {
  std::recursive_mutex mu;
  sqlite3* db = nullptr;  // null once closed
  std::string path;
  // Set while Transaction runs its body. It refuses a nested Transaction on the same thread and
  // refuses Close.
  bool in_tx = false;
};

// State shared by a Stmt and its Tx's list. FinalizeAll can null the handle, and any later use of
// the Stmt then fails with "statement is closed". Holding conn keeps the connection state alive as
// long as the Stmt.
struct StmtState {
  std::shared_ptr<Conn> conn;
  sqlite3_stmt* stmt = nullptr;  // null once its transaction ended
};

}  // namespace detail

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Finalizes a prepared statement on every early return path.
struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Without a handle, only the generic text for rc is available. With a handle, the connection's
// message and extended code are used instead, since they are more specific than rc.
Error SQLiteError(sqlite3* db, int rc) {
  if (db == nullptr) return Error::WithPayload(sqlite3_errstr(rc), SQLiteCode{rc});
  return Error::WithPayload(sqlite3_errmsg(db), SQLiteCode{sqlite3_extended_errcode(db)});
}

// The number of arguments must equal the number of parameters. Argument i is bound to 1-based
// parameter i+1, and any variant that is not a number, text or Blob binds NULL.
Status Bind(sqlite3* db, sqlite3_stmt* stmt, const Args& args) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return Fail(Errorf("sql: expected {} arguments, got {}", want, args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const auto& raw = args[static_cast<size_t>(i)].Raw();
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&raw)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&raw)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else if (const auto* s = std::get_if<std::string>(&raw)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so args need not outlive the call. The
      // explicit size keeps any embedded NUL bytes.
      rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&raw)) {
      rc = sqlite3_bind_blob64(stmt, i + 1, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt, i + 1);
    }
    if (rc != SQLITE_OK) return Fail(SQLiteError(db, rc));
  }
  return Ok();
}

// Maps each column's storage class onto a Value, and a NULL column becomes an empty Value.
Value Column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      // SQLite returns a null pointer for a zero-length blob, which becomes an empty Blob instead
      // of a string built from a null pointer.
      return Value(Blob{p == nullptr ? std::string() : std::string(p, n)});
    }
    default:
      return Value();
  }
}

// Steps a bound statement to its end, collecting rows when `rows` is given; resets it.
Status Step(sqlite3* db, sqlite3_stmt* stmt, Rows* rows) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      const Error err = SQLiteError(db, rc);
      // The statement is reset before returning the error, so it can be run again.
      sqlite3_reset(stmt);
      return Fail(err);
    }
    if (rows != nullptr) {
      Row row;
      const int n = sqlite3_column_count(stmt);
      row.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) row.push_back(Column(stmt, i));
      rows->push_back(std::move(row));
    }
  }
  sqlite3_reset(stmt);
  return Ok();
}

Result<ExecResult> RunBound(sqlite3* db, sqlite3_stmt* stmt, const Args& args, Rows* rows) {
  // Clears the state and bindings left by the previous run before binding, so no old value leaks
  // into this one.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (auto st = Bind(db, stmt, args); !st) return Fail(st.error());
  if (auto st = Step(db, stmt, rows); !st) return Fail(st.error());
  // The counts are read from the connection right after stepping, so they describe this statement.
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

bool OnlySpace(std::string_view s) { return platform::TrimSpace(s).empty(); }

// Runs every statement of sql; parameters are allowed only for a single statement, and
// rows (when wanted) come from it.
Result<ExecResult> RunText(sqlite3* db, std::string_view sql, const Args& args, Rows* rows) {
  // Ends up holding the change counts of the last statement that ran.
  ExecResult result;
  bool first = true;
  while (!OnlySpace(sql)) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) return Fail(SQLiteError(db, rc));
    StmtPtr stmt(raw);
    // tail points into sql, so rest is the text after the statement just prepared.
    const std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
    // SQLite reports success with no statement when only comments or whitespace remain.
    if (stmt == nullptr) break;  // only comments were left
    // For example, "SELECT ?; SELECT 1" with one argument is refused before anything runs, so args
    // and rows never meet a text with several statements.
    if (first && (rows != nullptr || !args.empty()) && !OnlySpace(rest)) {
      return Fail("sql: parameters or rows with a text of several statements");
    }
    // Only the first statement receives args; the later ones have no parameters to bind.
    auto r = RunBound(db, stmt.get(), first ? args : Args{}, rows);
    if (!r) return r;
    result = *r;
    first = false;
    sql = rest;
  }
  return result;
}

Result<ExecResult> OnConn(detail::Conn& conn, std::string_view sql, const Args& args, Rows* rows) {
  Lock lock(conn.mu);
  // A closed DB is reported as ErrClosed rather than passed to SQLite as a null handle.
  if (conn.db == nullptr) return Fail(ErrClosed());
  return RunText(conn.db, sql, args, rows);
}

Result<Rows> QueryOnConn(detail::Conn& conn, std::string_view sql, const Args& args) {
  Rows rows;
  if (auto r = OnConn(conn, sql, args, &rows); !r) return Fail(r.error());
  return rows;
}

Status Simple(sqlite3* db, std::string_view sql) {
  if (auto r = RunText(db, sql, {}, nullptr); !r) return Fail(r.error());
  return Ok();
}

}  // namespace

const Error& ErrClosed() {
  // A single static Error, returned by reference to every caller.
  static const Error err("sql: database is closed");
  return err;
}

// Stmt

Result<ExecResult> Stmt::Exec(const Args& args) {
  // The Stmt shares its connection's mutex, so running it waits for any transaction held by
  // another thread.
  Lock lock(state_->conn->mu);
  if (state_->conn->db == nullptr) return Fail(ErrClosed());
  if (state_->stmt == nullptr) return Fail("sql: statement is closed");
  return RunBound(state_->conn->db, state_->stmt, args, nullptr);
}

Result<Rows> Stmt::Query(const Args& args) {
  Lock lock(state_->conn->mu);
  if (state_->conn->db == nullptr) return Fail(ErrClosed());
  if (state_->stmt == nullptr) return Fail("sql: statement is closed");
  Rows rows;
  if (auto r = RunBound(state_->conn->db, state_->stmt, args, &rows); !r) return Fail(r.error());
  return rows;
}

// Tx

Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args) {
  // Inside a body the lock is already held by Transaction, and the recursive mutex lets this call
  // take it again.
  return OnConn(*conn_, sql, args, nullptr);
}

Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  return QueryOnConn(*conn_, sql, args);
}

// Accepts exactly one statement. Empty text and text followed by a second statement are both
// refused, and the statement is recorded in stmts_ so the transaction can finalize it.
Result<Stmt> Tx::Prepare(std::string_view sql) {
  Lock lock(conn_->mu);
  if (conn_->db == nullptr) return Fail(ErrClosed());
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(conn_->db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return Fail(SQLiteError(conn_->db, rc));
  StmtPtr stmt(raw);
  if (stmt == nullptr) return Fail("sql: no statement to prepare");
  if (!OnlySpace(sql.substr(static_cast<size_t>(tail - sql.data())))) {
    return Fail("sql: a prepared statement holds one statement");
  }
  auto state = std::make_shared<detail::StmtState>();
  state->conn = conn_;
  state->stmt = stmt.release();
  stmts_.push_back(state);
  return Stmt(std::move(state));
}

// Finalizes every statement this transaction prepared. Any Stmt still held afterwards sees a null
// handle and reports "statement is closed".
void Tx::FinalizeAll() {
  for (auto& s : stmts_) {
    sqlite3_finalize(s->stmt);
    s->stmt = nullptr;
  }
  stmts_.clear();
}

// DB

DB::~DB() { (void)Close(); }

// The path given to Open.
const std::string& DB::Path() const { return conn_->path; }

Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) {
  return OnConn(*conn_, sql, args, nullptr);
}

Result<Rows> DB::Query(std::string_view sql, const Args& args) {
  return QueryOnConn(*conn_, sql, args);
}

// The mutex is held from BEGIN to the end, so other threads wait for the whole transaction. BEGIN
// IMMEDIATE takes SQLite's write lock before the body runs.
Status DB::Transaction(const std::function<Status(Tx&)>& body) {
  Lock lock(conn_->mu);
  if (conn_->db == nullptr) return Fail(ErrClosed());
  // Only the thread holding the lock can get here while in_tx is set, so this is a nested call
  // from inside a body.
  if (conn_->in_tx) return Fail("sql: a transaction is already running on this task");
  if (auto st = Simple(conn_->db, "BEGIN IMMEDIATE"); !st) return st;
  conn_->in_tx = true;
  Status result = Ok();
  {
    Tx tx(conn_);
    // Exceptions from the body become failures, so the ROLLBACK below still runs and in_tx is
    // cleared.
    try {
      result = body(tx);
    } catch (const std::exception& e) {
      result = Fail(Errorf("transaction: {}", e.what()));
    } catch (...) {
      result = Fail("transaction: unknown exception");
    }
    // The statements are finalized before COMMIT or ROLLBACK, so none of them outlives the
    // transaction.
    tx.FinalizeAll();
  }
  if (result) {
    if (auto st = Simple(conn_->db, "COMMIT"); !st) result = Fail(Wrap("commit", st.error()));
  }
  // Autocommit stays off when the body failed or COMMIT failed, and the ROLLBACK then leaves the
  // connection outside any transaction.
  if (sqlite3_get_autocommit(conn_->db) == 0) (void)Simple(conn_->db, "ROLLBACK");
  conn_->in_tx = false;
  return result;
}

Status DB::Close() {
  Lock lock(conn_->mu);
  // Closing inside a transaction is refused. A second Close finds db null and returns Ok.
  if (conn_->in_tx) return Fail("sql: close inside a transaction");
  if (conn_->db == nullptr) return Ok();
  const int rc = sqlite3_close_v2(conn_->db);
  // The handle is cleared even when closing fails, so later calls report ErrClosed.
  conn_->db = nullptr;
  if (rc != SQLITE_OK) return Fail(SQLiteError(nullptr, rc));
  return Ok();
}

namespace {

// Builds "<what> <path>: <errno text>" and keeps the errno in the Error.
Error FileError(std::string_view what, const std::string& path, int err) {
  return Error::FromErrno(fmt::format("{} {}: {}", what, path, platform::ErrnoText(err)), err);
}

// Narrows the regular file at path to kPrivateMode; a missing one is created with that mode
// when create is set, and left missing otherwise. A link or anything but a regular file in
// its place is an error: the mode of what it points at is not ours to promise.
Status KeepPrivate(const std::string& path, bool create) {
  // O_EXCL sends an existing file on to the check below, and O_NOFOLLOW refuses a symlink at the
  // path.
  if (create) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    if (fd >= 0) {
      platform::fs::UniqueFd owned(fd);
      // open's mode is narrowed by the umask, so fchmod sets kPrivateMode exactly.
      if (::fchmod(fd, kPrivateMode) != 0) return Fail(FileError("chmod", path, errno));
      return Ok();
    }
    if (errno != EEXIST) return Fail(FileError("open", path, errno));
  }
  // Opens an existing file without following links, whether or not this call tried to create it.
  auto fd = platform::fs::OpenRegular(path, O_NOFOLLOW);
  if (!fd) {
    // Side files that do not exist are fine, since SQLite will create them later with the
    // database's mode.
    if (!create && platform::IsNotExist(fd.error())) return Ok();
    return Fail(platform::Wrap("private " + path, fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(FileError("fstat", path, errno));
  // The mask 07777 covers the setuid, setgid and sticky bits as well, and chmod runs only when the
  // mode differs.
  if ((st.st_mode & 07777) != kPrivateMode && ::fchmod(fd->Get(), kPrivateMode) != 0) {
    return Fail(FileError("chmod", path, errno));
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<DB>> Open(const std::string& path) {
  // Creates the parent directories with mode 0755.
  if (auto st = platform::fs::MkdirAll(platform::fs::Dir(path), 0755); !st) return Fail(st.error());
  // SQLite gives its side files the mode of the database file, so a private database file
  // keeps the write-ahead log and the shared-memory index private too; side files left
  // wider by an older run are narrowed before SQLite reads them.
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    // Only the empty suffix, which is the database file itself, is created; the side files are
    // only narrowed if they exist.
    if (auto st = KeepPrivate(path + side, *side == 0); !st) return Fail(st.error());
  }
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even when it fails, so the message is read from it
    // before it is closed.
    const Error err = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return Fail(Wrap("open " + path, err));
  }
  for (std::string_view pragma : kPragmas) {
    if (auto st = Simple(db, pragma); !st) {
      sqlite3_close_v2(db);
      return Fail(Wrap(pragma, st.error()));
    }
  }
  auto conn = std::make_shared<detail::Conn>();
  conn->db = db;
  conn->path = path;
  // DB's constructor is called directly through new rather than std::make_shared.
  return std::shared_ptr<DB>(new DB(std::move(conn)));
}

}  // namespace vendaro::storage
