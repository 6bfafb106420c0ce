#pragma once
// One connection to the SQL store of the ledger, behind the same small interface for the
// embedded store (SQLite) and the deployment store (PostgreSQL).
//
// Statements are written once, with numbered parameters ?1, ?2 ... (each connection
// rewrites them into its own form); values are always bound, never spliced into the
// text. Statements are prepared once per connection and kept.
//
// A connection is used by one thread at a time; the ledger store (ledger_store.h) holds
// the lock. Errors are thrown as SqlError: kConstraint when a CHECK, UNIQUE, primary or
// foreign key refused the statement, kRetry when the store asks for the transaction to
// be run again (busy, serialisation failure, deadlock), kOther for anything else.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kv::server::sql {

using Value = std::variant<std::nullptr_t, int64_t, std::string>;
using Row = std::vector<Value>;

struct Result {
  std::vector<Row> rows;
  int64_t changed = 0;  // rows inserted, updated or deleted by the statement
};

class SqlError : public std::runtime_error {
 public:
  enum Kind { kConstraint, kRetry, kOther };
  SqlError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

enum class Dialect { kSqlite, kPostgres };

struct Statement {
  std::string text;
  std::vector<Value> params;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Dialect dialect() const = 0;
  // Runs one statement with its parameters bound in order (?1 is params[0]).
  virtual Result Run(const std::string& statement, const std::vector<Value>& params = {}) = 0;
  // Runs statements in order, as Run one by one would; a networked store sends them
  // together and waits once. The first failure is thrown once all have been answered
  // (the statements after it did not run).
  virtual std::vector<Result> RunAll(const std::vector<Statement>& statements) {
    std::vector<Result> out;
    out.reserve(statements.size());
    for (const auto& s : statements) out.push_back(Run(s.text, s.params));
    return out;
  }
  // Runs a script of statements without parameters (a migration file).
  virtual void RunScript(const std::string& script) = 0;
  // Opens a write transaction: SQLite takes the one writer's lock at once (BEGIN
  // IMMEDIATE), so two writers never both read and then fail to write.
  virtual void Begin() = 0;
  void Commit() { Run("COMMIT"); }
  void Rollback() { Run("ROLLBACK"); }
  // " FOR UPDATE" where the store locks rows read inside a transaction, "" where the
  // transaction already holds the one writer's lock.
  virtual const char* LockRows() const = 0;
};

// A URL names the store: "sqlite:<file path>" or "postgresql://..." / "postgres://..."
// (a libpq connection URI). Throws SqlError when it cannot be opened.
std::unique_ptr<Connection> Open(const std::string& url);

// Reading a column of a result row.
int64_t Int(const Value& v);  // NULL reads 0; text holding a whole number is read as one
std::string Text(const Value& v);  // NULL reads ""
bool IsNull(const Value& v);

// Rewrites ?N parameters into $N outside quoted text (the PostgreSQL form).
std::string DollarParameters(const std::string& statement);

}  // namespace kv::server::sql
