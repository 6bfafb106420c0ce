#pragma once
// The tree as the projection of the ledger of record. A stake or refund request
// (cash_users/<uid>/gm_rq/<key>, .../ref_rq/<key>) is applied in SQL under its path as
// idempotency key (server/ledger/ledger_store.h); then its answer, the user's balances,
// the stake's record and the wa_txn record are written to the tree in one multi-path
// update. A server stopped between the SQL commit and that update leaves the request
// unanswered in the tree: Recover() sends it again, the store answers it from what it
// committed, and the same update is written - the request is applied once.
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/db/database.h"
#include "platform/dispatch.h"
#include "server/ledger/ledger_store.h"

namespace kv::server::ledger_sql {

using Json = nlohmann::json;

// The ledger request of a gm_rq or ref_rq record; nullopt (why says it) when the record
// cannot be one: not an object, already answered, an amount that is not a whole number.
std::optional<MoneyRequest> RequestOfRecord(const std::string& queue, const std::string& uid, const std::string& key,
                                            const Json& record, std::string* why);

// The multi-path update (paths from the root) that shows the answer in the tree.
// gm_id: the room id the stake given back was linked to, for its transaction record.
Json ProjectionUpdate(const std::string& queue, const std::string& key, const MoneyRequest& request,
                      const Answer& answer, const std::string& gm_id = "");

// Every user's chips and winnings in the tree (cash_users) against their SQL accounts;
// one line per difference, empty when they agree.
std::vector<std::string> CompareTree(const Json& users, const std::vector<UserBalances>& ledger);

class Projector : public std::enable_shared_from_this<Projector> {
 public:
  // admin: a connection that bypasses the access rules; its dispatch's main thread
  // runs the tree updates (in the order the store committed the answers).
  Projector(kv::db::Database admin, std::shared_ptr<LedgerStore> store, Dispatch dispatch, ledger::Limits limits);

  // A request record as it stands in the tree (a trigger's after value or a re-scan).
  // room_started: the stake it gives back is in a room that has started.
  void OnRequest(const std::string& queue, const std::string& uid, const std::string& key, const Json& record,
                 bool room_started = false);
  // Sends every unanswered gm_rq / ref_rq record of the users node (a snapshot of
  // cash_users) again: at start, before new requests are taken.
  void Recover(const Json& users);

  // Tree updates written so far.
  int64_t projected() const { return projected_.load(); }
  // Requests sent and not yet answered in the tree.
  int64_t pending() const { return pending_.load(); }
  // Fault injection: after n more answers, the tree is no longer written (a server killed
  // between the SQL commit and the tree update). Negative: never.
  void StopTreeUpdatesAfter(int n) { stop_after_.store(n); }

 private:
  void Project(const std::string& queue, const std::string& key, const MoneyRequest& request, const Answer& answer);

  kv::db::Database admin_;
  std::shared_ptr<LedgerStore> store_;
  Dispatch dispatch_;
  ledger::Limits limits_;
  std::set<std::string> inflight_;  // request paths sent and not yet projected (main thread)
  std::atomic<int64_t> projected_{0}, pending_{0};
  std::atomic<int> stop_after_{-1};
};

}  // namespace kv::server::ledger_sql
