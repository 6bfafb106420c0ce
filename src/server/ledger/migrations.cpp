/*
 * Brings a ledger database up to the schema held in a folder of numbered SQL files. ReadMigrations
 * turns the folder into a list sorted by version and free of duplicates; ApplyMigrations walks a
 * list in the order given, so it relies on that sorting. What has been applied is remembered in
 * the ledger_schema table, so a second run over the same list changes nothing.
 */
#include "server/ledger/migrations.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::server::ledger_sql {

std::string DefaultMigrationsDir() { return std::string(KV_SOURCE_ROOT) + "/src/server/ledger/migrations"; }

std::vector<Migration> ReadMigrations(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<Migration> out;
  fs::directory_iterator it(dir, ec);
  if (ec) throw sql::SqlError(sql::SqlError::kOther, "cannot read the migrations folder " + dir + ": " + ec.message());
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".sql") continue;
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // With 0012_x.sql digits is 4 and the version 12. The limit of six digits keeps std::stoi
    // within the range of int.
    if (digits == 0 || digits > 6 || name[digits] != '_')
      throw sql::SqlError(sql::SqlError::kOther, "migration without a version: " + name);
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (!in) throw sql::SqlError(sql::SqlError::kOther, "cannot read migration " + name);
    out.push_back({std::stoi(name.substr(0, digits)), name, text.str()});
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].version == out[i - 1].version)
      throw sql::SqlError(sql::SqlError::kOther, "two migrations of version " + std::to_string(out[i].version));
  return out;
}

int ApplyMigrations(sql::Connection& db, const std::vector<Migration>& migrations, int64_t now_ms) {
  db.RunScript(
      "CREATE TABLE IF NOT EXISTS ledger_schema (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
      "applied_ms BIGINT NOT NULL)");
  int current = 0;
  for (const auto& m : migrations) {
    db.Begin();
    try {
      // two instances starting at once: the second waits here and then finds the version applied
      if (db.dialect() == sql::Dialect::kPostgres) db.Run("LOCK TABLE ledger_schema IN EXCLUSIVE MODE");
      auto have = db.Run("SELECT COUNT(*) FROM ledger_schema WHERE version = ?1", {int64_t{m.version}});
      if (sql::Int(have.rows[0][0]) == 0) {
        // The script runs inside the open transaction, so a migration file must not hold a COMMIT
        // of its own; that would part it from its ledger_schema row.
        db.RunScript(m.text);
        db.Run("INSERT INTO ledger_schema (version, name, applied_ms) VALUES (?1, ?2, ?3)",
               {int64_t{m.version}, m.name, now_ms});
      }
      db.Commit();
    } catch (...) {
      // A failing rollback is swallowed so that the throw below still passes on the error that
      // stopped the migration.
      try {
        db.Rollback();
      } catch (...) {
      }
      throw;
    }
    current = m.version;
  }
  // A store ahead of the list, say at 7 when the files end at 5, reports 7.
  auto top = db.Run("SELECT COALESCE(MAX(version), 0) FROM ledger_schema");
  return std::max(current, static_cast<int>(sql::Int(top.rows[0][0])));
}

}  // namespace kv::server::ledger_sql
