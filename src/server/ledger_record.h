#pragma once
// The SQL ledger (server/ledger/ledger_store.h) as the ledger of record of the server
// functions. Every money movement is applied in SQL first, under its idempotency key;
// only its answer is then written to the tree, balances as the store holds them, in one
// multi-path update (the projection). A server stopped between the two finds the
// movement again at its next start (an unanswered request, a room still to be paid or
// refunded, a stake still listed as held): the store answers the same key from what it
// committed, and the same update is written - a movement is applied once.
//
// Idempotency keys of the server's own steps:
//   credit/<tid>               an operator credit
//   seal/<room key>/<uid>      a seat's stake taken into the room's pot
//   win/<room key>             the room's pot paid to its winner
//   return/<stake tid>         a stake given back by the server (room called off, left over,
//                              a Flappy duel drawn)
//   deposit/<order id>         a deposit the gateway confirmed
//   unwithdraw/<withdrawal tid> the winnings of a payout that failed, given back
//   referral/<code>/<number>   the bonus of the referrer of code for a referred number
// and a request's own path (cash_users/<uid>/<queue>/<key>) for requests.
#include <functional>
#include <memory>
#include <string>

#include "server/context.h"
#include "server/ledger/ledger_store.h"
#include "server/user_tx.h"

namespace kv::server {

// Opens the store the settings name (ledger_url), or with no URL an SQLite file of its
// own in a temporary folder (removed with *temp_file by the caller when done).
std::shared_ptr<ledger_sql::LedgerStore> OpenLedger(const ServerSettings& settings, std::string* temp_file);
// Removes a temporary SQLite file and its companions.
void RemoveLedgerFile(const std::string& path);

// Applies r in the ledger of record (its limits and clock filled in), then runs then on
// the server's main thread with the answer, unless the server stopped meanwhile (a stop
// right after the SQL commit: see ServerContext::CrashAfterCommits). A store failure
// (nothing committed) is logged and failed runs instead (on the main thread), so the
// caller can let the movement be tried again.
void ApplyInLedger(const std::shared_ptr<ServerContext>& ctx, ledger_sql::MoneyRequest r,
                   std::function<void(const ledger_sql::Answer&)> then, std::function<void()> failed = {});

// Gives a stake back (held, or in play in a room called off) in the ledger under
// return/<stake>, projects it, then runs then with the answer (accepted or refused).
void ReturnStakeInLedger(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, const std::string& stake,
                         const std::string& gm_id, const std::string& why,
                         std::function<void(const ledger_sql::Answer&)> then = {}, std::function<void()> failed = {});

// A money rule over one user node (server/user_tx.h) with the ledger of record first:
// the rule is tried on the node as read; when it would move money (the chips or the
// winnings change), that amount is applied in the ledger as op under idem, and only
// then is the rule run in the user's transaction, the balances written as the ledger
// holds them. A rule that moves nothing (a refusal, a payout found paid) runs in the
// tree alone. A ledger that refuses or fails leaves the tree as it was: done gets a
// declined outcome, and the request stays to be tried again.
void RunLedgerUserTransaction(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, ledger_sql::Op op,
                              const std::string& idem, UserBody body, UserDone done = {});

// Reads of the ledger of record on the server's main thread; a store that cannot be
// read is logged and reads as "" / 0.
std::string LedgerStakeRoomKey(const std::shared_ptr<ServerContext>& ctx, const std::string& stake);
int64_t LedgerCredited(const std::shared_ptr<ServerContext>& ctx, const std::string& uid);

// Multi-path updates (paths from the root) projecting one answer into the tree.
// The user's chips and winnings, as the store holds them now.
void AddBalances(Json& update, const std::string& uid, const ledger_sql::Answer& a);
// A stake given back: its record closed, the chips back, its transaction record.
// gm_id: the room the stake was linked to ("" when none); why: the record's rq.
Json ReturnProjection(const std::string& uid, const std::string& stake, const ledger_sql::Answer& a,
                      const std::string& gm_id, const std::string& why);
// An operator credit: chips, the user's credited total, the CR transaction record.
Json CreditProjection(const std::string& uid, const ledger_sql::Answer& a, int64_t credited);

}  // namespace kv::server
