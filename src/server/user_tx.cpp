/*
 * Applies a ledger rule to one user's node and delivers the writes it leaves in the node's outbox.
 * The transaction body puts its Outcome in a shared block, the completion handler posts to the
 * server's thread, and after a commit FlushOutbox works from the committed snapshot. An entry
 * stays in the node until its update succeeds, so a stop between commit and flush does not lose
 * it.
 */
#include "server/user_tx.h"

#include <mutex>

namespace kv::server {

void FlushOutbox(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, const Json& user_node) {
  const Json& ob = Member(Member(user_node, "sv"), "ob");
  if (!ob.is_object()) return;
  for (auto it = ob.begin(); it != ob.end(); ++it) {
    Json update = Json::object();
    for (auto& [path, value] : ledger::OutboxWrites(it.value())) {
      // Only the places outbox entries are meant for.
      if (path.rfind("wa_txn/", 0) != 0 && path.rfind("srv/", 0) != 0) {
        ctx->Log("outbox of " + uid + " holds a write outside wa_txn/srv, skipped: " + path);
        continue;
      }
      update[path] = value;
    }
    // The entry is removed in the same update as its writes, so a retry cannot apply an entry that
    // was already delivered.
    update["cash_users/" + uid + "/sv/ob/" + it.key()] = nullptr;
    std::string id = it.key();
    ctx->Ref("").UpdateChildren(update, [ctx, uid, id](const kv::db::Error& e) {
      if (e) ctx->Log("outbox " + uid + "/" + id + " not flushed (" + e.message + "); a restart retries");
    });
  }
}

void RunUserTransaction(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, UserBody body,
                        UserDone done) {
  // The store may run the body more than once, so each run overwrites the outcome and the handler
  // sees the last one.
  struct Last {
    std::mutex mu;
    ledger::Outcome outcome;
  };
  auto last = std::make_shared<Last>();
  ctx->Ref("cash_users/" + uid)
      .RunTransaction(
          [body, last](const Json& current) -> std::optional<Json> {
            ledger::Outcome o = body(current);
            std::lock_guard<std::mutex> lock(last->mu);
            last->outcome = o;
            // Declining on a null value writes nothing instead of aborting: a client
            // without a cached value runs the body on null first, and the store then
            // runs it again on the stored node.
            if (!o.commit) return current.is_null() ? std::optional<Json>(Json()) : std::nullopt;
            return last->outcome.node;
          },
          [ctx, uid, last, done](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot& snap) {
            Json node = snap.Value();
            ctx->Post([ctx, uid, last, done, e, committed, node] {
              ledger::Outcome o;
              {
                std::lock_guard<std::mutex> lock(last->mu);
                o = last->outcome;
              }
              // An abort is the body declining, not a store error, so it goes on to the final
              // done(false, o) without a log line.
              if (e && e.code != kv::db::Error::kAborted) {
                ctx->Log("transaction on user " + uid + " failed: " + e.message);
                if (done) done(false, o);
                return;
              }
              // Both tests are needed: a body that declines on a null node returns null, which can
              // count as committed although o.commit is false.
              if (committed && o.commit) {
                if (ctx->CountCommit()) return;  // stopped right after the commit
                FlushOutbox(ctx, uid, node);
                if (done) done(true, o);
                return;
              }
              if (done) done(false, o);
            });
          });
}

}  // namespace kv::server
