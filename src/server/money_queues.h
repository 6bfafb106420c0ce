#pragma once
// The stake and refund queues of the user node (gm_rq, ref_rq), the gm_id link of a
// stake to its room, and the operator credit. Every request is applied in the ledger of
// record under its path (server/ledger_record.h) and its answer projected into the tree;
// a duplicate trigger finds the record answered or in flight and does nothing, and
// Rescan() (run at every start) sends whatever is still unanswered again - the store
// answers it from what it committed - and flushes every outbox an older instance left.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "server/context.h"
#include "server/ledger.h"
#include "server/ledger/ledger_store.h"

namespace kv::server {

class MoneyQueues : public std::enable_shared_from_this<MoneyQueues> {
 public:
  explicit MoneyQueues(std::shared_ptr<ServerContext> ctx);

  // Registers the triggers.
  void Start();
  // Answers every unanswered gm_rq / ref_rq record and flushes every outbox; w_rq
  // records are handed to on_claim. Calls done when the scan has been read.
  void Rescan(std::function<void(const std::string& uid, const std::string& key, const Json& rec)> on_claim,
              std::function<void()> done = {});

  // Credits chips to a user with its own transaction record (type "CR").
  // done(ok, tid or reason) on the server's main thread.
  void OperatorCredit(const std::string& uid, int64_t chips, std::function<void(bool, const std::string&)> done = {});

  // Operator credits committed in the ledger whose transaction record is not in the tree
  // (a server stopped between the two) are projected again.
  void RecoverCredits();

  // Handles one request record (also used by the triggers).
  void OnRequest(const std::string& queue, const std::string& uid, const std::string& key, const Json& rec);

 private:
  // Applies the request in the ledger of record (its path is the idempotency key), then
  // projects the answer into the tree. room_started: the stake it gives back is in a
  // started room; stake_room: the room id that stake is linked to ("" when none).
  void Process(const std::string& queue, const std::string& uid, const std::string& key, const Json& rec,
               bool room_started, const std::string& stake_room);
  void Credit(ledger_sql::MoneyRequest r, std::function<void(bool, const std::string&)> done);
  void OnGmIdLinked(const std::string& tid, const Json& gm_id);
  ledger::Limits Limits() const;

  std::shared_ptr<ServerContext> ctx_;
  std::set<std::string> inflight_;  // "<uid>/<queue>/<key>" being processed (server main thread only)
};

}  // namespace kv::server
