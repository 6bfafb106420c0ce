#pragma once
// The ledger's schema, one SQL file per version in a migrations folder
// (NNNN_<name>.sql, applied in the order of NNNN). At every start the versions the
// store has not seen are applied, each in its own transaction together with its row in
// ledger_schema, so a version is applied completely or not at all.
#include <string>
#include <vector>

#include "server/ledger/sql.h"

namespace kv::server::ledger_sql {

struct Migration {
  int version = 0;
  std::string name;  // file name
  std::string text;
};

// The folder of this repository's migrations.
std::string DefaultMigrationsDir();
// The migrations of a folder in version order. Throws SqlError for an unreadable
// folder, a file name without a version, or two files of one version.
std::vector<Migration> ReadMigrations(const std::string& dir);
// Applies the missing versions; returns the store's version afterwards.
int ApplyMigrations(sql::Connection& db, const std::vector<Migration>& migrations, int64_t now_ms);

}  // namespace kv::server::ledger_sql
