// The deployment store: PostgreSQL through libpq. Statements are prepared once per
// connection under names of their own; parameters travel as text, results come back
// as text and whole-number columns are read as numbers.
#include <libpq-fe.h>

#include <optional>
#include <unordered_map>

#include "server/ledger/sql.h"

namespace kv::server::sql {
namespace {

// Type ids of the whole-number column types (pg_type).
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23;

// A libpq connection together with the statements prepared on it. Run and RunAll both take the
// server-side name from Prepared and turn answers into rows through Check and then Take. Check
// must come first: it frees the result when it throws, while Take assumes success and frees it
// after copying.
class PgConnection : public Connection {
 public:
  explicit PgConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    // The destructor does not run when a constructor throws, so the handle is released here, after
    // its message has been copied out. PQfinish accepts a null handle.
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      std::string why = conn_ ? PQerrorMessage(conn_) : "out of memory";
      PQfinish(conn_);
      conn_ = nullptr;
      throw SqlError(SqlError::kOther, "cannot connect to the ledger store: " + why);
    }
    // notices (e.g. "relation already exists, skipping") are not errors
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgConnection() override { PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::kPostgres; }
  const char* LockRows() const override { return " FOR UPDATE"; }
  void Begin() override { Run("BEGIN ISOLATION LEVEL READ COMMITTED"); }

  Result Run(const std::string& statement, const std::vector<Value>& params = {}) override {
    const std::string& name = Prepared(statement, static_cast<int>(params.size()));
    Params p(params);
    PGresult* res = PQexecPrepared(conn_, name.c_str(), p.count(), p.values(), nullptr, nullptr, 0);
    Check(res, statement);
    return Take(res);
  }

  // Pipeline mode: every statement is sent, then one sync, then the answers are read.
  std::vector<Result> RunAll(const std::vector<Statement>& statements) override {
    // All statements are prepared before pipeline mode starts, because PQprepare is synchronous
    // and libpq refuses such calls inside a pipeline. The pointers stay good while more statements
    // are added, since an unordered_map does not move its elements on a rehash.
    std::vector<const std::string*> names;
    names.reserve(statements.size());
    for (const auto& s : statements) names.push_back(&Prepared(s.text, static_cast<int>(s.params.size())));
    if (PQenterPipelineMode(conn_) != 1) throw SqlError(SqlError::kOther, PQerrorMessage(conn_));
    bool sent = true;
    for (size_t i = 0; i < statements.size() && sent; ++i) {
      // p may go at the end of each turn: libpq has copied the values into its send buffer by the
      // time the call returns.
      Params p(statements[i].params);
      sent = PQsendQueryPrepared(conn_, names[i]->c_str(), p.count(), p.values(), nullptr, nullptr, 0) == 1;
    }
    sent = sent && PQpipelineSync(conn_) == 1;
    std::vector<Result> out;
    std::optional<SqlError> first;
    if (!sent) first = SqlError(SqlError::kOther, std::string("cannot send to the ledger store: ") + PQerrorMessage(conn_));
    // every result up to the sync point is read, whatever happened on the way
    for (;;) {
      PGresult* res = PQgetResult(conn_);
      if (!res) {
        if (!sent) break;
        continue;  // the end of one statement's results
      }
      ExecStatusType st = PQresultStatus(res);
      if (st == PGRES_PIPELINE_SYNC) {
        PQclear(res);
        break;
      }
      // Each statement adds one entry to out, an empty one if it failed or was skipped, so the
      // size of out is the index of the statement now being answered. If the second of three
      // fails, out gets the first one's result and then two empty ones.
      size_t i = out.size();
      if (st == PGRES_PIPELINE_ABORTED) {
        PQclear(res);
        out.emplace_back();
        continue;
      }
      try {
        Check(res, i < statements.size() ? statements[i].text : "pipeline");
        out.push_back(Take(res));
      } catch (const SqlError& e) {
        if (!first) first = e;
        out.emplace_back();
      }
    }
    // The mode is left before the throw, so that the caller's ROLLBACK can go through Run, whose
    // PQexecPrepared is not allowed in a pipeline.
    PQexitPipelineMode(conn_);
    if (first) throw *first;
    return out;
  }

  void RunScript(const std::string& script) override {
    PGresult* res = PQexec(conn_, script.c_str());
    Check(res, "script");
    PQclear(res);
  }

 private:
  // Parameters in text form (NULL for a null value).
  class Params {
   public:
    // values_ points into text_ and into the caller's params, so both must stay unchanged while
    // this object is in use. text_ gets its full size up front because growing it could move the
    // strings and leave pointers dangling.
    explicit Params(const std::vector<Value>& params) : text_(params.size()), values_(params.size(), nullptr) {
      for (size_t i = 0; i < params.size(); ++i) {
        if (auto v = std::get_if<int64_t>(&params[i])) {
          text_[i] = std::to_string(*v);
          values_[i] = text_[i].c_str();
        } else if (auto s = std::get_if<std::string>(&params[i])) {
          values_[i] = s->c_str();
        }
      }
    }
    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }

   private:
    std::vector<std::string> text_;
    std::vector<const char*> values_;
  };

  // The rows of a successful result (whole-number columns as numbers); frees it.
  static Result Take(PGresult* res) {
    Result r;
    int rows = PQntuples(res), cols = PQnfields(res);
    r.rows.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      Row row;
      row.reserve(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(res, i, c)) {
          row.emplace_back(nullptr);
          continue;
        }
        std::string v(PQgetvalue(res, i, c), static_cast<size_t>(PQgetlength(res, i, c)));
        Oid t = PQftype(res, c);
        // COUNT(*) comes as int8 and becomes a number; a SUM over BIGINT has type numeric and
        // stays text, which sql::Int can still parse.
        if (t == kInt8 || t == kInt4 || t == kInt2)
          row.emplace_back(Int(Value(v)));
        else
          row.emplace_back(std::move(v));
      }
      r.rows.push_back(std::move(row));
    }
    // PQcmdTuples gives an empty string for commands that count no rows, such as BEGIN, and that
    // reads as 0.
    const char* changed = PQcmdTuples(res);
    r.changed = changed && *changed ? Int(Value(std::string(changed))) : 0;
    PQclear(res);
    return r;
  }

  void Check(PGresult* res, const std::string& what) {
    // PQresultStatus reports a null result as a fatal error, so that case also ends in the throw,
    // with the text taken from the connection.
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return;
    std::string state = res ? (PQresultErrorField(res, PG_DIAG_SQLSTATE) ?: "") : "";
    std::string why = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
    PQclear(res);
    SqlError::Kind kind = SqlError::kOther;
    if (state.rfind("23", 0) == 0) kind = SqlError::kConstraint;  // integrity constraint violation
    if (state == "40001" || state == "40P01") kind = SqlError::kRetry;  // serialisation failure, deadlock
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw SqlError(kind, why + " in: " + what);
  }
  const std::string& Prepared(const std::string& statement, int nparams) {
    auto it = statements_.find(statement);
    if (it != statements_.end()) return it->second;
    // Entries are not removed, so the names kv1, kv2 and so on do not repeat. A statement is
    // stored only once the server has accepted it. Prepared statements outlive a ROLLBACK, so the
    // map stays true to the session.
    std::string name = "kv" + std::to_string(statements_.size() + 1);
    PGresult* res = PQprepare(conn_, name.c_str(), DollarParameters(statement).c_str(), nparams, nullptr);
    Check(res, statement);
    PQclear(res);
    return statements_.emplace(statement, name).first->second;
  }

  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> statements_;
};

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const std::string& conninfo) {
  return std::make_unique<PgConnection>(conninfo);
}

}  // namespace kv::server::sql
