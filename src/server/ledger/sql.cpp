/*
 * Picks the database driver from a URL and holds the conversions the drivers and their callers
 * share: reading column values and rewriting parameters for PostgreSQL.
 */
#include "server/ledger/sql.h"

#include <charconv>

namespace kv::server::sql {

std::unique_ptr<Connection> OpenSqlite(const std::string& path);
std::unique_ptr<Connection> OpenPostgres(const std::string& conninfo);

std::unique_ptr<Connection> Open(const std::string& url) {
  if (url.rfind("sqlite:", 0) == 0) return OpenSqlite(url.substr(7));
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) return OpenPostgres(url);
  throw SqlError(SqlError::kOther, "unknown ledger store URL (sqlite:<path> or postgresql://...): " + url);
}

int64_t Int(const Value& v) {
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  if (auto s = std::get_if<std::string>(&v)) {
    int64_t x = 0;
    // The whole text must be a number: 12a, an empty text or a value beyond 64 bits throws instead
    // of giving a partial result.
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), x);
    if (ec == std::errc() && p == s->data() + s->size()) return x;
    throw SqlError(SqlError::kOther, "not a whole number: " + *s);
  }
  return 0;
}

std::string Text(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return "";
}

bool IsNull(const Value& v) { return std::holds_alternative<std::nullptr_t>(v); }

std::string DollarParameters(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A doubled quote inside a literal flips the flag twice, so the rest stays quoted. a = ?1 AND
    // b = '?2' becomes a = $1 AND b = '?2'.
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '?' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      out += '$';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace kv::server::sql
