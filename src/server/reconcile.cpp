#include "server/reconcile.h"

#include <set>

#include "platform/schema.h"
#include "server/ledger.h"
#include "server/util.h"

namespace kv::server {

std::string ReconcileReport::Summary() const {
  std::string t = "credits " + std::to_string(credits) + " = balances " + std::to_string(balances) + " + stakes " +
                  std::to_string(stakes) + " + fees " + std::to_string(fees) + " (" + (ok ? "ok" : "NOT OK") +
                  "); records " + std::to_string(txn_sum) + ", outbox " + std::to_string(outbox_pending) +
                  ", unanswered " + std::to_string(unanswered);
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
      int64_t d = AsInt(Member(u, user::kChips)).value_or(0), w = AsInt(Member(u, user::kWinnings)).value_or(0);
      if (d < 0 || w < 0) r.problems.push_back("negative balance of " + it.key());
      r.balances += d + w;
      const Json& stk = Member(sv, kept::kStakes);
      if (stk.is_object())
        for (const auto& s : stk) {
          std::string st = StringMember(s, schema::stake::kState).value_or("");
          bool in_play = st == ledger::kHeld || (st == ledger::kInPlay && !paid.count(ledger::StakeRoomKey(s)));
          if (in_play) r.stakes += IntMember(s, schema::stake::kAmount).value_or(0);
        }
      const Json& fee = Member(sv, kept::kFees);
      if (fee.is_object())
        for (const auto& f : fee) r.fees += AsInt(f).value_or(0);
      const Json& ob = Member(sv, kept::kOutbox);
      if (ob.is_object()) r.outbox_pending += static_cast<int64_t>(ob.size());
      for (std::string_view q : {schema::queue::kStake, schema::queue::kRefund, schema::queue::kWin}) {
        const Json& recs = Member(u, q);
        if (recs.is_object())
          for (const auto& rec : recs)
            if (rec.is_object() && !rec.contains(schema::req::kStatus)) ++r.unanswered;
      }
    }
  }
  const Json& txns = Member(root, schema::kTransactions);
  if (txns.is_object())
    for (const auto& t : txns)
      if (StringMember(t, schema::txn::kUser)) r.txn_sum += IntMember(t, schema::txn::kAmount).value_or(0);
  bool sums = r.credits == r.balances + r.stakes + r.fees;
  if (!sums) r.problems.push_back("money does not add up");
  bool records = r.outbox_pending > 0 || r.txn_sum == r.balances;
  if (!records) r.problems.push_back("transaction records do not add up to the balances");
  r.ok = sums && records && r.problems.empty();
  return r;
}

}  // namespace kv::server
