#pragma once
// What every server unit shares: the admin connection, the store's trigger side, the
// server's own main-thread dispatch, the settings and the log. Units keep a
// shared_ptr to it; when the server functions stop, `alive` is cleared and every
// pending continuation and trigger of that instance does nothing any more.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/db/database.h"
#include "platform/db/embedded.h"
#include "platform/dispatch.h"
#include "server/ledger/ledger_store.h"
#include "server/metrics.h"
#include "server/server_settings.h"
#include "server/util.h"

namespace kv::server {

class ServerContext {
 public:
  ServerContext(kv::db::Database admin, kv::db::EmbeddedStore& store, Dispatch dispatch, ServerSettings settings,
                std::shared_ptr<ServerLog> log);
  ~ServerContext();

  kv::db::Database& db() { return db_; }
  kv::db::DatabaseReference Ref(const std::string& path) { return db_.Ref(path); }
  kv::db::EmbeddedStore& store() { return store_; }
  const ServerSettings& settings() const { return settings_; }
  ServerLog& log() { return *log_; }
  void Log(const std::string& line) { log_->Line(line); }

  int64_t Now() const { return dispatch_.now_ms(); }
  bool Alive() const { return alive_->load(); }
  // Stops this instance: triggers removed, later continuations dropped.
  void Stop();

  // Runs fn on the server's main thread (never inline), unless stopped by then.
  void Post(std::function<void()> fn);
  // A new transaction id (a push key of wa_txn).
  std::string NewTid();
  // Registers a write trigger whose handler runs on the server's main thread.
  void OnWrite(const std::string& pattern, std::function<void(const kv::db::Change&)> fn);

  // Fault injection for restart tests: after this many more committed money
  // transactions (user-node transactions, payout claims, room registrations) the
  // instance stops itself right after the commit, before any follow-up step (outbox
  // flush, next step of a payout, dice and seals) - as a process killed at that moment.
  // Negative: never.
  void CrashAfterCommits(int n) { crash_after_.store(n); }
  // Counts one commit; true when the instance must stop now.
  bool CountCommit();

  // The ledger of record (server/ledger_record.h). synchronous: each movement is
  // committed in SQL before the caller goes on (a World's deterministic stepping);
  // otherwise movements are queued to the store's writer and answered after its commit.
  void SetLedger(std::shared_ptr<ledger_sql::LedgerStore> store, bool synchronous) {
    ledger_ = std::move(store);
    ledger_sync_ = synchronous;
  }
  ledger_sql::LedgerStore* ledger() const { return ledger_.get(); }
  bool ledger_sync() const { return ledger_sync_; }

  // The counters of the dashboard (server/metrics.h), kept by the ServerFunctions over restarts.
  void SetMetrics(std::shared_ptr<ServerMetrics> metrics) { metrics_ = std::move(metrics); }
  ServerMetrics& metrics() { return *metrics_; }

 private:
  kv::db::Database db_;
  kv::db::EmbeddedStore& store_;
  Dispatch dispatch_;
  ServerSettings settings_;
  std::shared_ptr<ServerLog> log_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::mutex mu_;
  std::vector<uint64_t> triggers_;
  std::atomic<int> crash_after_{-1};
  std::shared_ptr<ledger_sql::LedgerStore> ledger_;
  bool ledger_sync_ = true;
  std::shared_ptr<ServerMetrics> metrics_ = std::make_shared<ServerMetrics>();
};

}  // namespace kv::server
