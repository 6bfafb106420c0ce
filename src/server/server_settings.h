#pragma once
// The server functions' settings, read from config/server_settings.json. No secrets are
// kept in the file: a secret the server later needs is named by a file path setting
// (e.g. gateway_secret_file) or comes from the environment.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server {

struct ServerSettings {
  int fee_percent_default = 10;     // processing fee of a win when no fee band matches
  int dice_chunk_size = 12;         // faces per dice chunk after the first (which has one more)
  int turn_grace_s = 8;             // added to the turn limit before a seat is listed as gone
  int presence_limit_s = 60;        // seats must all mark presence within this after the start
  int stake_refund_after_s = 300;   // a stake whose room never started is given back after this
  int match_idle_limit_s = 600;     // a started match with no record written for this long is called off
  int room_cleanup_after_s = 3600;  // finished or unjoinable rooms older than this are removed
  double sweep_interval_s = 5;      // how often left-over stakes are looked for
  double cleanup_interval_s = 60;   // how often old rooms are looked for
  int64_t min_stake = 1;
  int64_t max_stake = 100000;
  int64_t max_credit = 1000000;     // largest single operator credit
  std::vector<int64_t> stakes_2p{10, 20, 50, 100, 500};
  std::vector<int64_t> stakes_4p{10, 20, 50, 100, 500};
  std::string gateway_secret_file;  // path only; never the secret itself
  // The ledger of record: "sqlite:<file path>" or a PostgreSQL URL without a password
  // (libpq takes it from PGPASSWORD or ~/.pgpass). Empty: an SQLite file of the server
  // functions' own in a temporary folder, removed with them (a World, the tests, the demo).
  std::string ledger_url;
  int64_t referral_bonus = 10;      // rupees credited to a referrer per new user who names its code
  // The payment gateway's REST base address ("" : payments are not configured) and the
  // port of the server's own payment endpoints (0: any free port).
  std::string gateway_base;
  int payments_port = 0;
  // Configuration defaults written on an empty database: path relative to the root -> value.
  nlohmann::json conf = nlohmann::json::object();

  // Reads the file; values missing or of the wrong type keep their defaults and the
  // problems are listed in *warnings. Never throws.
  static ServerSettings FromFile(const std::string& path, std::vector<std::string>* warnings = nullptr);
  static ServerSettings FromJson(const nlohmann::json& j, std::vector<std::string>* warnings = nullptr);
  // The repository's settings file.
  static std::string DefaultPath();
  static ServerSettings Defaults() { return FromFile(DefaultPath()); }

  // The turn limit the phones use: configuration turnT + 3 seconds.
  int TurnLimitSeconds() const;
};

}  // namespace kv::server
