// The embedded store: one SQLite file in WAL mode, every commit synced (synchronous
// FULL), foreign keys enforced, and a writer that waits for another writer's lock
// instead of failing at once.
#include <sqlite3.h>

#include <unordered_map>

#include "server/ledger/sql.h"

namespace kv::server::sql {
namespace {

// A SQLite handle with a cache of compiled statements, keyed by their text. Run takes a statement
// from the cache, binds it, steps through its rows and resets it; RunScript bypasses the cache.
// With NOMUTEX SQLite does no locking for the handle, so calls from different threads must not
// overlap.
class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails; it carries the message and
      // still has to be closed.
      std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw SqlError(SqlError::kOther, "cannot open " + path + ": " + why);
    }
    // Set before the script below, so that its statements can wait for a lock too, up to 10000 ms.
    sqlite3_busy_timeout(db_, 10000);
    RunScript("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
    auto mode = Run("PRAGMA journal_mode");
    if (mode.rows.empty() || Text(mode.rows[0][0]) != "wal")
      throw SqlError(SqlError::kOther, "cannot put " + path + " in WAL mode");
  }
  ~SqliteConnection() override {
    // sqlite3_close refuses a handle that still has statements, so they go first.
    for (auto& [_, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  Dialect dialect() const override { return Dialect::kSqlite; }
  const char* LockRows() const override { return ""; }
  void Begin() override { Run("BEGIN IMMEDIATE"); }

  Result Run(const std::string& statement, const std::vector<Value>& params = {}) override {
    sqlite3_stmt* stmt = Prepared(statement);
    // A cached statement keeps its last bindings. Without the clearing, a call with fewer params
    // would run with values of an earlier call.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (size_t i = 0; i < params.size(); ++i) {
      int n = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      if (auto v = std::get_if<int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt, n, *v);
      } else if (auto s = std::get_if<std::string>(&params[i])) {
        rc = sqlite3_bind_text(stmt, n, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt, n);
      }
      if (rc != SQLITE_OK) Fail(rc, statement);
    }
    Result r;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        sqlite3_reset(stmt);
        Fail(rc, statement);
      }
      Row row;
      int cols = sqlite3_column_count(stmt);
      row.reserve(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, c)));
            break;
          case SQLITE_NULL:
            row.emplace_back(nullptr);
            break;
          default: {
            // The text is fetched before the byte count, so that the count is that of the
            // converted form. Floating-point values and blobs also end up as strings.
            const unsigned char* t = sqlite3_column_text(stmt, c);
            row.emplace_back(std::string(t ? reinterpret_cast<const char*>(t) : "",
                                         static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
          }
        }
      }
      r.rows.push_back(std::move(row));
    }
    // The count belongs to the latest INSERT, UPDATE or DELETE on this connection, so it has no
    // meaning after a SELECT.
    r.changed = sqlite3_changes(db_);
    sqlite3_reset(stmt);
    return r;
  }

  void RunScript(const std::string& script) override {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string why = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw SqlError(Kind(rc), why);
    }
  }

 private:
  static SqlError::Kind Kind(int rc) {
    // The low byte of an extended code is the primary one: 2067, a UNIQUE violation, gives 19,
    // SQLITE_CONSTRAINT.
    int primary = rc & 0xff;
    if (primary == SQLITE_CONSTRAINT) return SqlError::kConstraint;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return SqlError::kRetry;
    return SqlError::kOther;
  }
  [[noreturn]] void Fail(int rc, const std::string& statement) {
    throw SqlError(Kind(rc), std::string(sqlite3_errmsg(db_)) + " in: " + statement);
  }
  // Only the first statement of a text is compiled, so several at once need RunScript. The ?N form
  // is SQLite's own and needs no rewriting.
  sqlite3_stmt* Prepared(const std::string& statement) {
    auto it = statements_.find(statement);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, statement.c_str(), static_cast<int>(statement.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) Fail(rc, statement);
    statements_.emplace(statement, stmt);
    return stmt;
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<Connection> OpenSqlite(const std::string& path) { return std::make_unique<SqliteConnection>(path); }

}  // namespace kv::server::sql
