#include "server/reconcile.h"

#include <set>

#include "server/ledger.h"
#include "server/util.h"

namespace kv::server {

std::string ReconcileReport::Summary() const {
  std::string t = "credits " + std::to_string(credits) + " = balances " + std::to_string(balances) + " + stakes " +
                  std::to_string(stakes) + " + fees " + std::to_string(fees) + " (" + (ok ? "ok" : "NOT OK") +
                  "); records " + std::to_string(txn_sum) + ", outbox " + std::to_string(outbox_pending) +
                  ", unanswered " + std::to_string(unanswered);
  for (const auto& p : problems) t += "; " + p;
  return t;
}

ReconcileReport ReconcileTree(const Json& root) {
  ReconcileReport r;
  const Json& users = Member(root, "cash_users");
  // Rooms whose pot is paid: their stakes still marked in play are no longer in play.
  std::set<std::string> paid;
  if (users.is_object())
    for (const auto& u : users) {
      const Json& won = Member(Member(u, "sv"), "won");
      if (won.is_object())
        for (auto it = won.begin(); it != won.end(); ++it) paid.insert(it.key());
    }
  if (users.is_object()) {
    for (auto it = users.begin(); it != users.end(); ++it) {
      const Json& u = it.value();
      const Json& sv = Member(u, "sv");
      r.credits += AsInt(Member(sv, "cr")).value_or(0);
      int64_t d = AsInt(Member(u, "d_b")).value_or(0), w = AsInt(Member(u, "w_b")).value_or(0);
      if (d < 0 || w < 0) r.problems.push_back("negative balance of " + it.key());
      r.balances += d + w;
      const Json& stk = Member(sv, "stk");
      if (stk.is_object())
        for (const auto& s : stk) {
          std::string st = StringMember(s, "st").value_or("");
          bool in_play = st == ledger::kHeld || (st == ledger::kInPlay && !paid.count(ledger::StakeRoomKey(s)));
          if (in_play) r.stakes += IntMember(s, "a").value_or(0);
        }
      const Json& fee = Member(sv, "fee");
      if (fee.is_object())
        for (const auto& f : fee) r.fees += AsInt(f).value_or(0);
      const Json& ob = Member(sv, "ob");
      if (ob.is_object()) r.outbox_pending += static_cast<int64_t>(ob.size());
      for (const char* q : {"gm_rq", "ref_rq", "w_rq"}) {
        const Json& recs = Member(u, q);
        if (recs.is_object())
          for (const auto& rec : recs)
            if (rec.is_object() && !rec.contains("s")) ++r.unanswered;
      }
    }
  }
  const Json& txns = Member(root, "wa_txn");
  if (txns.is_object())
    for (const auto& t : txns)
      if (StringMember(t, "u_id")) r.txn_sum += IntMember(t, "a").value_or(0);
  bool sums = r.credits == r.balances + r.stakes + r.fees;
  if (!sums) r.problems.push_back("money does not add up");
  bool records = r.outbox_pending > 0 || r.txn_sum == r.balances;
  if (!records) r.problems.push_back("transaction records do not add up to the balances");
  r.ok = sums && records && r.problems.empty();
  return r;
}

}  // namespace kv::server
