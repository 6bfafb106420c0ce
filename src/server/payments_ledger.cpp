/*
 * Computes money changes on a user node: each function that yields an Outcome works on a local
 * copy and returns either a changed node to commit or a reason why nothing moves. A request is
 * opened, checked and answered in the same node as the balance it touches, so the two are stored
 * together. Records that live outside the node (wa_txn, srv/ord) are not written here but queued
 * as path and value pairs under sv/ob of that node. Deposits and payouts then wait in an open
 * state until a settle function closes them, and that state is what stops a second settlement.
 * Referral money sits in another table, so its balance is moved by MoveReferralBalance and the
 * closing figure is handed to the functions that record it.
 */
#include "server/payments_ledger.h"

#include "platform/schema.h"
#include "server/util.h"

namespace kv::server::ledger {

using enum LedgerRefusal;

namespace {

Outcome Accepted(Json node) {
  Outcome o;
  o.commit = o.accepted = true;
  o.node = std::move(node);
  return o;
}

// A refusal is committed too: s = 0 and err are the answer stored in the request itself. commit is
// set but accepted is not, which tells the caller that the node changed although no money moved.
Outcome RefusedRequest(Json node, const std::string& queue, const std::string& key, LedgerRefusal refusal,
                       const std::string& reason) {
  Outcome o;
  o.commit = true;
  o.refusal = refusal;
  o.reason = reason;
  node[queue][key]["s"] = 0;
  node[queue][key]["err"] = reason;
  o.node = std::move(node);
  return o;
}

// Queues one write, p being the full path and v the value. Nothing is applied here.
void Write(Json& writes, const std::string& path, Json value) {
  writes.push_back({{"p", path}, {"v", std::move(value)}});
}

// Queues one write per field instead of one for the whole record, so a later settlement can set a
// single field such as wa_txn/<tid>/s and leave the others alone.
void AddRecord(Json& writes, const std::string& tid, const Json& record) {
  for (auto it = record.begin(); it != record.end(); ++it) Write(writes, "wa_txn/" + tid + "/" + it.key(), it.value());
}

}  // namespace

// Returns the amount as a positive number whatever its sign in the request. Deposits carry a
// positive a, withdrawals and conversions a negative one: with positive false, a = -200 gives 200,
// while a = 200 turns into -200 and is refused. Both bounds are inclusive and apply to the
// positive figure. why may be null.
std::optional<int64_t> RequestedRupees(const Json& rec, bool positive, const MoneyBounds& bounds, std::string* why) {
  auto fail = [&](const std::string& w) -> std::optional<int64_t> {
    if (why) *why = w;
    return std::nullopt;
  };
  auto a = IntMember(rec, "a");
  if (!a) return fail("amount is not a whole number");
  int64_t rupees = positive ? *a : -*a;
  if (rupees <= 0) return fail(std::string("amount must be ") + (positive ? "positive" : "negative"));
  if (rupees < bounds.min || rupees > bounds.max)
    return fail("amount " + std::to_string(rupees) + " outside the allowed bounds");
  const Json& r = Member(rec, "r");
  if (!r.is_null()) {
    // An absent r is fine. The upper limit depends on the direction: 0 for a deposit, 1 for money
    // going out, so r = 1 passes only for a withdrawal or conversion.
    auto flag = AsInt(r);
    if (!flag || *flag < 0 || *flag > (positive ? 0 : 1))
      return fail(positive ? "r must be 0 for a deposit" : "r is neither 0 nor 1");
  }
  return rupees;
}

namespace {

// The start every money request shares: the user node, its unanswered request q/key and the
// request's amount within the bounds. `end` is set when the request ends here instead.
struct OpenedRequest {
  // When this is set the caller must return it and not go on with its node, which may have been
  // moved into it. rupees and referral are filled in only when it is empty.
  std::optional<Outcome> end;
  int64_t rupees = 0;
  bool referral = false;
};

// Fills node with the working copy that the caller goes on to change. A missing or answered
// request is declined without touching it; an unanswered one with a bad amount is answered with
// the reason. kAmountNotWhole is the code for every such failure, so the text in why tells a bad
// amount from a bad r.
OpenedRequest OpenRequest(const Json& user, const std::string& q, const std::string& key, bool positive,
                          const MoneyBounds& bounds, Json& node) {
  OpenedRequest o;
  if (!UserNodeObject(user, node)) {
    o.end = Decline(kNotAnObject, "user node is not an object");
    return o;
  }
  const Json& req = Member(Member(node, q), key);
  if (!Unanswered(req)) {
    o.end = Decline(kRequestGone, "request gone or already answered");
    return o;
  }
  std::string why;
  auto rupees = RequestedRupees(req, positive, bounds, &why);
  if (!rupees) {
    o.end = RefusedRequest(std::move(node), q, key, kAmountNotWhole, why);
    return o;
  }
  o.rupees = *rupees;
  o.referral = FromReferral(req);
  return o;
}

}  // namespace

bool FromReferral(const Json& rec) { return AsInt(Member(rec, "r")).value_or(0) == 1; }

// The record of a deposit not yet paid: it has no closing balance, because no chips have moved.
// SettleDeposit adds dbl and rzp_pid when the money is credited. rq leads back to the request that
// caused it.
Json DepositRecord(const Movement& m, int64_t rupees, const std::string& order_id, const std::string& key) {
  return {{"u_id", m.uid}, {"a", rupees},         {"s", kPendingStatus},           {"t", m.now_ms},
          {"type", kTypeDeposit}, {"rzp_oid", order_id}, {"rq", std::string("pg_t/") + key}};
}

// Registers an order that the gateway has already made. No balance changes here; s = 1 in the
// request means that the order is ready to be paid, not that it was paid.
Outcome OpenDeposit(const Json& user, const std::string& key, const Movement& m, const std::string& order_id,
                    const MoneyBounds& bounds) {
  const std::string q = "pg_t";
  Json node;
  OpenedRequest open = OpenRequest(user, q, key, true, bounds, node);
  if (open.end) return std::move(*open.end);
  const int64_t rupees = open.rupees;
  // A second request with the same order would overwrite the tid, amount and state of the first
  // one, and with them what SettleDeposit relies on, so it is refused.
  if (Member(Member(Member(node, "sv"), "dep"), order_id).is_object())
    return RefusedRequest(std::move(node), q, key, kRefusedByServer, "order " + order_id + " is taken");
  ServerKept(node)["dep"][order_id] = {{"tid", m.tid}, {"a", rupees}, {"st", kDepositOpen}, {"q", q + "/" + key}};
  Json writes = Json::array();
  AddRecord(writes, m.tid, DepositRecord(m, rupees, order_id, key));
  // Kept outside the user node, this entry names the owner of an order by the order id alone.
  Write(writes, "srv/ord/" + order_id, {{"u", m.uid}, {"t", m.now_ms}});
  ServerKept(node)["ob"][m.tid] = std::move(writes);
  node[q][key]["s"] = 1;
  node[q][key]["tid"] = m.tid;
  node[q][key]["oid"] = order_id;
  return Accepted(std::move(node));
}

// Closes an open deposit once: any state other than kDepositOpen is declined, so a repeated
// notification or check cannot credit twice. paid_paise is compared only when paid is true.
Outcome SettleDeposit(const Json& user, const std::string& order_id, bool paid, const std::string& payment_id,
                      int64_t paid_paise, int64_t now_ms) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  const Json& dep = Member(Member(Member(node, "sv"), "dep"), order_id);
  if (!dep.is_object()) return Decline(kNotOwnStake, "order " + order_id + " is not a deposit of this user");
  if (StringMember(dep, "st").value_or("") != kDepositOpen)
    return Decline(kRequestGone, "deposit of order " + order_id + " is final already");
  auto tid = StringMember(dep, "tid");
  auto rupees = IntMember(dep, "a");
  if (!tid || !rupees || *rupees <= 0) return Decline(kStakeWithoutAmount, "deposit record is damaged");
  // The ledger counts rupees and the gateway paise: a deposit of 500 must be paid with exactly
  // 50000. On a mismatch the deposit stays open and nothing is credited.
  if (paid && paid_paise != *rupees * 100)
    return Decline(kAmountMismatch, "order " + order_id + " was paid " + std::to_string(paid_paise) +
                                        " paise, ordered " + std::to_string(*rupees * 100));
  Json writes = Json::array();
  // Refers into the local copy, so a Decline further down drops whatever was changed so far.
  Json& sv = ServerKept(node);
  if (paid) {
    auto chips = BalanceMember(node, "d_b");
    if (!chips) return Decline(kBalanceUnreadable, "chips balance unreadable");
    // Added to the balance of this moment, not to the one at the time of the order: 120 chips now
    // and a deposit of 500 close at 620.
    int64_t closing = *chips + *rupees;
    node["d_b"] = closing;
    // Running total of credited deposits; a failed one does not count.
    sv["dp"] = AsInt(Member(sv, "dp")).value_or(0) + *rupees;
    sv["dep"][order_id]["st"] = kDepositCredited;
    Write(writes, "wa_txn/" + *tid + "/dbl", closing);
    Write(writes, "wa_txn/" + *tid + "/rzp_pid", payment_id);
    Write(writes, "wa_txn/" + *tid + "/s", 1);
  } else {
    sv["dep"][order_id]["st"] = kDepositFailed;
    Write(writes, "wa_txn/" + *tid + "/s", 0);
  }
  Write(writes, "srv/ord/" + order_id + "/d", now_ms);
  // The key differs from the plain tid used by OpenDeposit, so the settlement does not replace
  // opening writes that may still be queued.
  sv["ob"]["dep_" + order_id] = std::move(writes);
  return Accepted(std::move(node));
}

// Takes the money before any payout is made, so the same winnings cannot be spent while the payout
// is under way. With w_b = 900 and a = -300 the balance closes at 600, and the record carries a =
// -300 and bl = 600.
Outcome DebitWithdrawal(const Json& user, const std::string& key, const Movement& m, const MoneyBounds& bounds) {
  const std::string q = "wd_rq";
  Json node;
  OpenedRequest open = OpenRequest(user, q, key, false, bounds, node);
  if (open.end) return std::move(*open.end);
  const int64_t rupees = open.rupees;
  // Declined, not refused: the request stays unanswered, because DebitReferralWithdrawal is the
  // one to answer it.
  if (open.referral) return Decline(kRefusedByServer, "a referral withdrawal is not taken from the winnings");
  auto account = StringMember(Member(Member(node, "sv"), "pa"), "ac_id");
  if (!account || account->empty())
    return RefusedRequest(std::move(node), q, key, kRefusedByServer, "no payout account registered");
  auto win = BalanceMember(node, "w_b");
  if (!win) return RefusedRequest(std::move(node), q, key, kBalanceUnreadable, "winnings balance unreadable");
  // A withdrawal of the whole balance is allowed and leaves 0.
  if (*win < rupees)
    return RefusedRequest(std::move(node), q, key, kInsufficientChips,
                          "insufficient winnings: balance " + std::to_string(*win) + ", withdrawal " +
                              std::to_string(rupees));
  int64_t closing = *win - rupees;
  node["w_b"] = closing;
  // Counts withdrawals taken, from winnings and from the referral balance alike. A payout returned
  // later does not lower it.
  node["wd_c"] = AsInt(Member(node, "wd_c")).value_or(0) + 1;
  // The account id is copied into the withdrawal, so registering another account later does not
  // change where this one is recorded to go.
  ServerKept(node)["wd"][m.tid] = {{"a", rupees}, {"fa", *account}, {"st", kPayoutQueued}, {"q", q + "/" + key}};
  Json writes = Json::array();
  AddRecord(writes, m.tid,
            {{"u_id", m.uid}, {"a", -rupees}, {"s", kPendingStatus}, {"bl", closing}, {"t", m.now_ms},
             {"type", kTypeWithdraw}, {"rq", q + "/" + key}});
  ServerKept(node)["ob"][m.tid] = std::move(writes);
  node[q][key]["s"] = 1;
  node[q][key]["tid"] = m.tid;
  return Accepted(std::move(node));
}

// Stores the gateway's payout id while the withdrawal is still queued. An unknown tid has no state
// and is declined like a final one. Noting the same id again is declined as well, since nothing
// would change; a different id replaces the earlier one.
Outcome NotePayout(const Json& user, const std::string& tid, const std::string& payout_id) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  const Json& wd = Member(Member(Member(node, "sv"), "wd"), tid);
  if (StringMember(wd, "st").value_or("") != kPayoutQueued) return Decline(kRequestGone, "withdrawal is final");
  if (StringMember(wd, "po").value_or("") == payout_id) return Decline(kRequestGone, "payout noted already");
  ServerKept(node)["wd"][tid]["po"] = payout_id;
  return Accepted(std::move(node));
}

// Ends a queued withdrawal once. Paid changes only the state and the total, as the debit was made
// at the start; failed gives the winnings back under a new movement, reversal, which is used in
// that case alone.
Outcome SettleWithdrawal(const Json& user, const std::string& tid, bool paid, const Movement& reversal) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  const Json& wd = Member(Member(Member(node, "sv"), "wd"), tid);
  if (!wd.is_object()) return Decline(kNotOwnStake, "no withdrawal " + tid);
  if (StringMember(wd, "st").value_or("") != kPayoutQueued)
    return Decline(kRequestGone, "withdrawal " + tid + " is final already");
  auto rupees = IntMember(wd, "a");
  if (!rupees || *rupees <= 0) return Decline(kStakeWithoutAmount, "withdrawal record is damaged");
  // This money never came out of w_b, so crediting it here would create winnings.
  // ReturnReferralWithdrawal handles the failure; a paid referral withdrawal is settled here like
  // any other.
  if (!paid && StringMember(wd, "src").value_or("") == kSourceReferral)
    return Decline(kRefusedByServer, "withdrawal " + tid + " goes back to the referral balance");
  Json writes = Json::array();
  Json& sv = ServerKept(node);
  if (paid) {
    sv["wd"][tid]["st"] = kPayoutPaid;
    // sv/po is the running total paid out, not to be confused with po inside a withdrawal, which
    // is the payout id.
    sv["po"] = AsInt(Member(sv, "po")).value_or(0) + *rupees;
    Write(writes, "wa_txn/" + tid + "/s", 1);
    if (auto po = StringMember(wd, "po")) Write(writes, "wa_txn/" + tid + "/po_id", *po);
  } else {
    auto win = BalanceMember(node, "w_b");
    if (!win) return Decline(kBalanceUnreadable, "winnings balance unreadable");
    // Added to the current balance instead of restoring the old one: if 300 was taken from 900 and
    // 150 won since, w_b is 750 and closes at 1050.
    int64_t closing = *win + *rupees;
    node["w_b"] = closing;
    sv["wd"][tid]["st"] = kPayoutReturned;
    sv["wd"][tid]["rt"] = reversal.tid;
    Write(writes, "wa_txn/" + tid + "/s", 0);
    // The original record keeps its negative amount and gets s = 0; the return is a record of its
    // own with a positive amount, and rt in the withdrawal links to it.
    AddRecord(writes, reversal.tid,
              {{"u_id", reversal.uid}, {"a", *rupees}, {"s", 1}, {"bl", closing}, {"t", reversal.now_ms},
               {"type", kTypeWithdrawReversed}, {"rq", "wd/" + tid}});
  }
  sv["ob"]["wd_" + tid] = std::move(writes);
  return Accepted(std::move(node));
}

// Moves winnings into chips in one node, so no state exists with the money in both balances or in
// neither. With w_b = 900, d_b = 50 and a = -300 the result is 600 and 350. Two records are
// queued, m.tid for the winnings side and chips_tid for the chips side.
Outcome ConvertToChips(const Json& user, const std::string& key, const Movement& m, const std::string& chips_tid,
                       const MoneyBounds& bounds) {
  const std::string q = "c_rq";
  Json node;
  OpenedRequest open = OpenRequest(user, q, key, false, bounds, node);
  if (open.end) return std::move(*open.end);
  const int64_t rupees = open.rupees;
  if (open.referral) return Decline(kRefusedByServer, "a referral conversion is not taken from the winnings");
  auto win = BalanceMember(node, "w_b");
  auto chips = BalanceMember(node, "d_b");
  if (!win || !chips) return RefusedRequest(std::move(node), q, key, kBalanceUnreadable, "balance unreadable");
  if (*win < rupees)
    return RefusedRequest(std::move(node), q, key, kInsufficientChips,
                          "insufficient winnings: balance " + std::to_string(*win) + ", conversion " +
                              std::to_string(rupees));
  node["w_b"] = *win - rupees;
  node["d_b"] = *chips + rupees;
  Json writes = Json::array();
  AddRecord(writes, m.tid,
            {{"u_id", m.uid}, {"a", -rupees}, {"s", 1}, {"bl", *win - rupees}, {"t", m.now_ms},
             {"type", kTypeConvertFrom}, {"rq", q + "/" + key}});
  AddRecord(writes, chips_tid,
            {{"u_id", m.uid}, {"a", rupees}, {"s", 1}, {"dbl", *chips + rupees}, {"t", m.now_ms},
             {"type", kTypeConvertTo}, {"rq", q + "/" + key}});
  ServerKept(node)["ob"][m.tid] = std::move(writes);
  node[q][key]["s"] = 1;
  // The request is answered with the chips movement, while the queued writes are filed under
  // m.tid.
  node[q][key]["tid"] = chips_tid;
  return Accepted(std::move(node));
}

// ---------------------------------------------------------------- referral balance

ReferralAsk AskReferral(const Json& user, const std::string& queue, const std::string& key, const MoneyBounds& bounds,
                        int64_t* rupees, std::string* why) {
  // Only reads: it decides whether a referral request may go ahead before any balance is touched.
  // rupees is written only for kAsk, and why only for kRefused.
  const Json& req = Member(Member(user, queue), key);
  if (!user.is_object() || !Unanswered(req)) return ReferralAsk::kGone;
  auto amount = RequestedRupees(req, false, bounds, why);
  if (!amount) return ReferralAsk::kRefused;
  // Checked at this point so that a withdrawal with nowhere to go is turned down before the
  // referral balance is debited. A conversion needs no account.
  if (queue == "wd_rq") {
    auto account = StringMember(Member(Member(user, "sv"), "pa"), "ac_id");
    if (!account || account->empty()) {
      if (why) *why = "no payout account registered";
      return ReferralAsk::kRefused;
    }
  }
  *rupees = *amount;
  return ReferralAsk::kAsk;
}

// Applies delta to the referral balance once per tid and returns the new table. None means that
// there is nothing to store: the tid was applied before, or the table is neither null nor an
// object.
std::optional<Json> MoveReferralBalance(const Json& table, const std::string& tid, int64_t delta) {
  namespace ref = schema::referral;
  if (!table.is_null() && !table.is_object()) return std::nullopt;
  Json node = table.is_object() ? table : Json::object();
  Json& sv = node[std::string(ref::kServerKept)];
  if (!sv.is_object()) sv = Json::object();
  Json& moves = sv[std::string(ref::kBalanceMoves)];
  if (!moves.is_object()) moves = Json::object();
  // The movement is stored next to the balance in the same table, which makes a repeat after a
  // restart harmless.
  if (moves.contains(tid)) return std::nullopt;
  // A missing balance starts at 0. With 500 and delta = -200 the balance becomes 300, and the
  // movement keeps a = -200 and bl = 300.
  int64_t closing = AsInt(Member(node, ref::kBalance)).value_or(0) + delta;
  node[std::string(ref::kBalance)] = closing;
  moves[tid] = {{"a", delta}, {"bl", closing}};
  return node;
}

// Reads back the balance as it was right after movement tid, 300 in the example above, even if
// later movements changed it. None when the tid was not applied.
std::optional<int64_t> ReferralClosing(const Json& table, const std::string& tid) {
  namespace ref = schema::referral;
  return IntMember(Member(Member(Member(table, ref::kServerKept), ref::kBalanceMoves), tid), "bl");
}

// Records a withdrawal whose money has already left the referral balance. w_b is therefore neither
// checked nor changed, and bl in the record is the referral closing balance passed in.
Outcome DebitReferralWithdrawal(const Json& user, const std::string& key, const Movement& m, const std::string& code,
                                int64_t rupees, int64_t referral_closing) {
  const std::string q = "wd_rq";
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  if (!Unanswered(Member(Member(node, q), key))) return Decline(kRequestGone, "request gone or already answered");
  auto account = StringMember(Member(Member(node, "sv"), "pa"), "ac_id");
  if (!account || account->empty()) return Decline(kRefusedByServer, "no payout account registered");
  node["wd_c"] = AsInt(Member(node, "wd_c")).value_or(0) + 1;
  // src makes a failed payout go back to the referral balance instead of the winnings, and rc
  // keeps the code whose balance was debited.
  ServerKept(node)["wd"][m.tid] = {{"a", rupees},           {"fa", *account}, {"st", kPayoutQueued},
                                   {"q", q + "/" + key},    {"src", kSourceReferral}, {"rc", code}};
  Json writes = Json::array();
  AddRecord(writes, m.tid,
            {{"u_id", m.uid}, {"a", -rupees}, {"s", kPendingStatus}, {"bl", referral_closing}, {"t", m.now_ms},
             {"type", kTypeRefWithdraw}, {"rq", q + "/" + key}});
  ServerKept(node)["ob"][m.tid] = std::move(writes);
  node[q][key]["s"] = 1;
  node[q][key]["tid"] = m.tid;
  return Accepted(std::move(node));
}

Outcome ConvertReferralToChips(const Json& user, const std::string& key, const Movement& m,
                               const std::string& chips_tid, int64_t rupees, int64_t referral_closing,
                               int64_t chips_now, int64_t winnings_now) {
  const std::string q = "c_rq";
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  if (!Unanswered(Member(Member(node, q), key))) return Decline(kRequestGone, "request gone or already answered");
  // Both balances are set to the figures passed in, not worked out from the node, so the caller
  // must pass final values with the converted amount already in chips_now. rupees goes only into
  // the records.
  node["d_b"] = chips_now;
  node["w_b"] = winnings_now;
  Json writes = Json::array();
  AddRecord(writes, m.tid,
            {{"u_id", m.uid}, {"a", -rupees}, {"s", 1}, {"bl", referral_closing}, {"t", m.now_ms},
             {"type", kTypeRefConvertFrom}, {"rq", q + "/" + key}});
  AddRecord(writes, chips_tid,
            {{"u_id", m.uid}, {"a", rupees}, {"s", 1}, {"dbl", chips_now}, {"t", m.now_ms},
             {"type", kTypeConvertTo}, {"rq", q + "/" + key}});
  ServerKept(node)["ob"][m.tid] = std::move(writes);
  node[q][key]["s"] = 1;
  node[q][key]["tid"] = chips_tid;
  return Accepted(std::move(node));
}

// Counterpart of the failed branch of SettleWithdrawal for referral money. It closes the
// withdrawal and queues the records but changes no balance: referral_closing has to be the
// referral balance after the amount was credited back there.
Outcome ReturnReferralWithdrawal(const Json& user, const std::string& tid, const Movement& reversal,
                                 int64_t referral_closing) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  const Json& wd = Member(Member(Member(node, "sv"), "wd"), tid);
  // Withdrawals from the winnings are turned away here just as SettleWithdrawal turns away failed
  // referral ones, so each kind has one way back.
  if (!wd.is_object() || StringMember(wd, "src").value_or("") != kSourceReferral)
    return Decline(kNotOwnStake, "no referral withdrawal " + tid);
  if (StringMember(wd, "st").value_or("") != kPayoutQueued)
    return Decline(kRequestGone, "withdrawal " + tid + " is final already");
  auto rupees = IntMember(wd, "a");
  if (!rupees || *rupees <= 0) return Decline(kStakeWithoutAmount, "withdrawal record is damaged");
  Json& sv = ServerKept(node);
  sv["wd"][tid]["st"] = kPayoutReturned;
  sv["wd"][tid]["rt"] = reversal.tid;
  Json writes = Json::array();
  Write(writes, "wa_txn/" + tid + "/s", 0);
  AddRecord(writes, reversal.tid,
            {{"u_id", reversal.uid}, {"a", *rupees}, {"s", 1}, {"bl", referral_closing}, {"t", reversal.now_ms},
             {"type", kTypeWithdrawReversed}, {"rq", "wd/" + tid}});
  sv["ob"]["wd_" + tid] = std::move(writes);
  return Accepted(std::move(node));
}

// Must come before SavePayoutAccount, which accepts only the contact stored here. A later contact
// replaces the earlier one and leaves a registered account as it is.
Outcome SavePayoutContact(const Json& user, const std::string& contact_id) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  ServerKept(node)["pc"] = contact_id;
  return Accepted(std::move(node));
}

// Stores the account that withdrawals require in sv/pa/ac_id. The contact must match the one saved
// for this user, which keeps an account made for someone else's contact out of the node. A new
// account replaces the old one for later withdrawals.
Outcome SavePayoutAccount(const Json& user, const std::string& contact_id, const std::string& account_id,
                          const std::string& vpa) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  if (StringMember(Member(node, "sv"), "pc").value_or("") != contact_id)
    return Decline(kNotOwnStake, "contact " + contact_id + " is not this user's");
  ServerKept(node)["pa"] = {{"c_id", contact_id}, {"ac_id", account_id}, {"vpa", vpa}};
  return Accepted(std::move(node));
}

}  // namespace kv::server::ledger
