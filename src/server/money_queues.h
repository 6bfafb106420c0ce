#pragma once
// The stake and refund queues of the user node (gm_rq, ref_rq), the gm_id link of a
// stake to its room, and the operator credit. Every request record is answered exactly
// once: the answer commits in the same transaction as the balance change (see
// server/ledger.h), a duplicate trigger finds the record answered and does nothing, and
// Rescan() (run at every start) answers whatever is still pending and flushes every
// outbox a stopped instance left.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "server/context.h"
#include "server/ledger.h"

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

  // Handles one request record (also used by the triggers).
  void OnRequest(const std::string& queue, const std::string& uid, const std::string& key, const Json& rec);

 private:
  // Runs the queue's rule on the request as it is in the user node when the transaction
  // runs (never the triggering copy). room_started: the stake it gives back is in a started room.
  void Process(const std::string& queue, const std::string& uid, const std::string& key, bool room_started);
  void OnGmIdLinked(const std::string& tid, const Json& gm_id);
  ledger::Limits Limits() const;

  std::shared_ptr<ServerContext> ctx_;
  std::set<std::string> inflight_;  // "<uid>/<queue>/<key>" being processed (server main thread only)
};

}  // namespace kv::server
