/*
 * Adds up the money found in one snapshot of the tree and checks that what came in equals what is
 * held or went out. ReconcileTree first collects the rooms whose pot was paid, then sums the
 * users, the referral nodes and the transaction records into one report. Two equations over those
 * sums, together with the list of problems, decide ok, and Summary turns the report into a single
 * log line. Nothing is written, and absent or malformed numbers count as 0.
 */
#include "server/reconcile.h"

#include <set>

#include "platform/schema.h"
#include "server/ledger.h"
#include "server/payments_ledger.h"
#include "server/util.h"

namespace kv::server {

std::string ReconcileReport::Summary() const {
  // Every chip that came in (operator credits, deposits) is held by someone or went out.
  std::string t = "credits " + std::to_string(credits) + " + deposits " + std::to_string(deposits) + " = balances " +
                  std::to_string(balances) + " + stakes " + std::to_string(stakes) + " + fees " + std::to_string(fees) +
                  " + paid out " + std::to_string(paid_out) + " + payouts pending " + std::to_string(payouts_pending) +
                  " (" + (ok ? "ok" : "NOT OK") + "); records " + std::to_string(txn_sum) + ", outbox " +
                  std::to_string(outbox_pending) + ", unanswered " + std::to_string(unanswered);
  if (!ledger_summary.empty()) t += "; ledger: " + ledger_summary;
  for (const auto& p : problems) t += "; " + p;
  return t;
}

ReconcileReport ReconcileTree(const Json& root) {
  namespace user = schema::user;
  namespace kept = schema::user_sv;
  ReconcileReport r;
  const Json& users = Member(root, schema::kUsers);
  // Rooms whose pot is paid: their stakes still marked in play are no longer in play.
  std::set<std::string> paid;
  // A pass of its own before any stake is summed: the win is recorded under the winner, while the
  // other players' stakes of that room sit under users who may come earlier in the tree.
  if (users.is_object())
    for (const auto& u : users) {
      const Json& won = Member(Member(u, user::kServerKept), kept::kWon);
      if (won.is_object())
        for (auto it = won.begin(); it != won.end(); ++it) paid.insert(it.key());
    }
  if (users.is_object()) {
    for (auto it = users.begin(); it != users.end(); ++it) {
      const Json& u = it.value();
      const Json& sv = Member(u, user::kServerKept);
      r.credits += AsInt(Member(sv, kept::kCredits)).value_or(0);
      r.credits += AsInt(Member(sv, kept::kSpinPrizes)).value_or(0);  // spin prizes are paid in by the house
      int64_t d = AsInt(Member(u, user::kChips)).value_or(0), w = AsInt(Member(u, user::kWinnings)).value_or(0);
      if (d < 0 || w < 0) r.problems.push_back("negative balance of " + it.key());
      r.balances += d + w;
      const Json& stk = Member(sv, kept::kStakes);
      if (stk.is_object())
        for (const auto& s : stk) {
          // Example: two players stake 50 each and the pot pays 90 with a fee of 10. Once the room
          // is in paid, the stakes still marked in play are skipped, because the same 100 is
          // already counted as 90 in a balance and 10 in fees. A held stake counts whatever paid
          // says.
          std::string st = StringMember(s, schema::stake::kState).value_or("");
          bool in_play = st == ledger::kHeld || (st == ledger::kInPlay && !paid.count(ledger::StakeRoomKey(s)));
          if (in_play) r.stakes += IntMember(s, schema::stake::kAmount).value_or(0);
        }
      const Json& fee = Member(sv, kept::kFees);
      if (fee.is_object())
        for (const auto& f : fee) r.fees += AsInt(f).value_or(0);
      r.deposits += AsInt(Member(sv, "dp")).value_or(0);
      r.paid_out += AsInt(Member(sv, "po")).value_or(0);
      const Json& wd = Member(sv, "wd");
      // Only payouts still queued count here; a withdrawal in another state must not be added a
      // second time next to the paid-out total.
      if (wd.is_object())
        for (const auto& x : wd)
          if (StringMember(x, "st").value_or("") == ledger::kPayoutQueued) r.payouts_pending += IntMember(x, "a").value_or(0);
      const Json& ob = Member(sv, kept::kOutbox);
      if (ob.is_object()) r.outbox_pending += static_cast<int64_t>(ob.size());
      for (std::string_view q : {schema::queue::kStake, schema::queue::kRefund, schema::queue::kWin, schema::queue::kDeposit,
                                 schema::queue::kWithdraw, schema::queue::kConvert}) {
        const Json& recs = Member(u, q);
        if (recs.is_object())
          for (const auto& rec : recs)
            if (rec.is_object() && !rec.contains(schema::req::kStatus)) ++r.unanswered;
      }
    }
  }
  // Referral balances: bonuses the house credited to referrers, until converted or paid.
  const Json& refs = Member(root, schema::kReferrals);
  if (refs.is_object())
    for (auto it = refs.begin(); it != refs.end(); ++it) {
      const Json& sv = Member(it.value(), schema::referral::kServerKept);
      r.credits += AsInt(Member(sv, schema::referral::kCredited)).value_or(0);
      int64_t b = AsInt(Member(it.value(), schema::referral::kBalance)).value_or(0);
      if (b < 0) r.problems.push_back("negative referral balance of " + it.key());
      r.balances += b;
      // Referral nodes have an outbox of their own, and it holds back the record check below just
      // as a user's does.
      const Json& ob = Member(sv, schema::referral::kOutbox);
      if (ob.is_object()) r.outbox_pending += static_cast<int64_t>(ob.size());
    }
  const Json& txns = Member(root, schema::kTransactions);
  if (txns.is_object())
    for (const auto& t : txns)
      if (StringMember(t, schema::txn::kUser)) {
        // a deposit moves money only once the gateway has paid it
        if (StringMember(t, "type").value_or("") == ledger::kTypeDeposit && IntMember(t, "s").value_or(0) != 1) continue;
        r.txn_sum += IntMember(t, schema::txn::kAmount).value_or(0);
      }
  // Example: credits 100 + deposits 50 = balances 90 + stakes 30 + fees 5 + paid out 20 + payouts
  // pending 5, both sides 150.
  bool sums = r.credits + r.deposits == r.balances + r.stakes + r.fees + r.paid_out + r.payouts_pending;
  if (!sums) r.problems.push_back("money does not add up");
  // An unflushed outbox means a balance has moved before its record was written, so the two sums
  // may differ for a while and are compared only when no outbox entry is left.
  bool records = r.outbox_pending > 0 || r.txn_sum == r.balances;
  if (!records) r.problems.push_back("transaction records do not add up to the balances");
  r.ok = sums && records && r.problems.empty();
  return r;
}

}  // namespace kv::server
