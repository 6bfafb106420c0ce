#pragma once
// The database as a service in one process: the store recovered from its data folder
// (commit_log.h), the WebSocket server on it (db_server.h) and the token check of the
// auth service, all from one settings object (config/db_settings.json):
//
//   "db_address", "db_port", ... (DbServerOptionsFromJson), "db_data_dir" ("" = kept in
//   memory only), "db_fsync" (true), "db_snapshot_every_records", "auth_token_key_file"
//   (the key the sign-in tokens are signed with; AuthSettings::FromJson).
//
//   auto store = kv::db::EmbeddedStore::Create(clock);
//   auto service = kv::db::net::DbService::Start(settings, store, &error);  // null on error
//   ... service->port() ...
//   service->Stop();  // ends the connections, writes what is pending
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/auth/auth_service.h"
#include "platform/db/net/db_server.h"

namespace kv::db::net {

struct DbServiceSettings {
  DbServerOptions server;
  std::string data_dir;
  bool fsync = true;
  uint64_t snapshot_every_records = 200000;
  nlohmann::json auth = nlohmann::json::object();  // the auth_* keys

  static DbServiceSettings FromJson(const nlohmann::json& j, std::vector<std::string>* warnings);
  // FromJson of a file; a missing or malformed file keeps the defaults, with a warning.
  static DbServiceSettings FromFile(const std::string& path, std::vector<std::string>* warnings);
  static std::string DefaultPath();  // the repository's config/db_settings.json
};

class DbService {
 public:
  // Recovers store (which must be empty) from the data folder, then serves it. Null
  // with *error when the folder cannot be read or the address cannot be bound.
  static std::unique_ptr<DbService> Start(const DbServiceSettings& settings, std::shared_ptr<EmbeddedStore> store,
                                          std::string* error);
  ~DbService();
  void Stop();
  // The graceful stop: every connection is told the server is going away (DbServer::GoAway),
  // then the log is written to the end and closed.
  void GoAway(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  uint16_t port() const { return server_->port(); }
  DbServer& server() { return *server_; }
  // The sign-in service whose tokens this service checks (its user table: who is who).
  std::shared_ptr<auth::AuthService> auth() const { return auth_; }
  // Lines of the log, the server and the auth service since the last call.
  std::vector<std::string> TakeLogLines();

 private:
  DbService() = default;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<CommitLog> log_;
  std::unique_ptr<DbServer> server_;
  std::vector<std::string> early_lines_;
};

}  // namespace kv::db::net
