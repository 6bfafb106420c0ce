#pragma once
// Reconciliation of the money in the tree: every chip credited by the operator is
// either in a balance (chips or winnings), in a stake still held or in play, or a
// processing fee of a pot paid out. Also checks that no balance is negative and that
// the transaction records add up to the balances.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server {

struct ReconcileReport {
  int64_t credits = 0;       // sum of operator credits (sv/cr of every user)
  int64_t balances = 0;      // sum of d_b + w_b
  int64_t stakes = 0;        // stakes held or in play (pots in play)
  int64_t fees = 0;          // processing fees kept from pots paid out
  int64_t txn_sum = 0;       // sum of `a` over the wa_txn records of users
  int64_t outbox_pending = 0;   // committed movements whose records are not flushed yet
  int64_t unanswered = 0;       // gm_rq / ref_rq / w_rq records without an answer
  std::vector<std::string> problems;
  // credits == balances + stakes + fees, no negative balance, and (when nothing is
  // pending in an outbox) the transaction records add up to the balances.
  bool ok = false;
  // The ledger of record's own check and the tree against its accounts
  // (ServerFunctions::Reconcile); empty for a tree alone.
  std::string ledger_summary;
  std::string Summary() const;
};

// Computes the report from one snapshot of the whole tree.
ReconcileReport ReconcileTree(const nlohmann::json& root);

}  // namespace kv::server
