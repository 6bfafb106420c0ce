#pragma once
// Reconciliation of the money in the tree: every chip credited by the operator is
// either in a balance (chips or winnings), in a stake still held or in play, or a
// processing fee of a pot paid out; so is every rupee deposited, unless it was paid out
// or is in a payout not final yet. Also checks that no balance is negative and that
// the transaction records add up to the balances.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server {

struct ReconcileReport {
  int64_t credits = 0;       // sum of operator credits (sv/cr of every user), spin prizes, referral bonuses
  int64_t balances = 0;      // sum of d_b + w_b, and of the referral balances
  int64_t stakes = 0;        // stakes held or in play (pots in play)
  int64_t fees = 0;          // processing fees kept from pots paid out
  int64_t txn_sum = 0;       // sum of `a` over the wa_txn records of users
  int64_t deposits = 0;      // deposits credited (sv/dp of every user)
  int64_t paid_out = 0;      // withdrawals paid out (sv/po)
  int64_t payouts_pending = 0;  // withdrawals debited whose payout is not final (sv/wd "q")
  int64_t outbox_pending = 0;   // committed movements whose records are not flushed yet
  int64_t unanswered = 0;       // gm_rq / ref_rq / w_rq records without an answer
  std::vector<std::string> problems;
  // credits + deposits == balances + stakes + fees + paid_out + payouts_pending, no
  // negative balance, and (when nothing is pending in an outbox) the transaction records
  // add up to the balances (a deposit's record counts once it is credited).
  bool ok = false;
  // The ledger of record's own check and the tree against its accounts
  // (ServerFunctions::Reconcile); empty for a tree alone.
  std::string ledger_summary;
  std::string Summary() const;
};

// Computes the report from one snapshot of the whole tree.
ReconcileReport ReconcileTree(const nlohmann::json& root);

}  // namespace kv::server
