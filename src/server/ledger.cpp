/*
 * Applies the money rules to one user's JSON node without any I/O: a rule copies the node, checks
 * it, edits the copy and returns it in an Outcome for the caller to commit. Declining leaves
 * commit false, while refusing commits the node with the answer s = 0 in the request. A rule that
 * moves money changes the balance and puts the matching record writes into sv/ob of the same node,
 * so both commit together. A stake is sealed into play for its room and then settled or given
 * back, and each step checks the state it starts from.
 */
#include "server/ledger.h"

#include "server/util.h"

namespace kv::server::ledger {

using enum LedgerRefusal;

namespace {


// Writes of a transaction record, member by member, so that a member the app adds
// (gm_id) is never overwritten by a late flush.
void AddTxnWrites(Json& writes, const std::string& tid, const Json& record) {
  for (auto it = record.begin(); it != record.end(); ++it)
    writes.push_back({{"p", "wa_txn/" + tid + "/" + it.key()}, {"v", it.value()}});
}


// The reference points into node and must not be used once node has been moved. A stk that is
// missing or not an object is replaced first.
Json& Stakes(Json& node) {
  Json& sv = ServerKept(node);
  if (!sv["stk"].is_object()) sv["stk"] = Json::object();
  return sv["stk"];
}

// An entry already stored under this id is replaced, so each commit needs an id of its own; the
// movement's tid serves for this.
void AddOutbox(Json& node, const std::string& id, Json writes) { ServerKept(node)["ob"][id] = std::move(writes); }



// Commits the refusal as an answer: the node is stored with s = 0 and err in the request, so that
// a later run finds it answered. No balance or stake is changed.
Outcome Refused(Json node, const std::string& queue, const std::string& key, LedgerRefusal refusal,
                const std::string& reason) {
  Outcome o;
  o.commit = true;
  o.accepted = false;
  o.refusal = refusal;
  o.reason = reason;
  Json& req = node[queue][key];
  req["s"] = 0;
  req["err"] = reason;
  o.node = std::move(node);
  return o;
}

}  // namespace

// Bands are open below and closed above: with bands 0 to 100 at 5 and 100 to 500 at 3, a pot of
// 100 pays 5 percent and a pot of 101 pays 3.
int64_t FeePercent(const Json& feelist, int64_t pot, int64_t default_percent) {
  if (!feelist.is_array()) return default_percent;
  for (const auto& band : feelist) {
    auto lo = IntMember(band, "min"), hi = IntMember(band, "max"), fee = IntMember(band, "fee");
    if (!lo || !hi || !fee) continue;
    if (*lo < pot && pot <= *hi) {
      // A matching band with a fee outside 0 to 100 ends the search with the default; later bands
      // are not tried.
      if (*fee < 0 || *fee > 100) return default_percent;
      return *fee;
    }
  }
  return default_percent;
}

int64_t FeeAmount(int64_t pot, int64_t percent) {
  if (pot <= 0 || percent <= 0) return 0;
  // Integer division drops the fraction: a pot of 95 at 5 percent gives 475 / 100 = 4.
  int64_t fee = pot * percent / 100;
  return fee > pot ? pot : fee;
}

Json TxnRecord(const std::string& uid, int64_t amount, const std::string& type, const std::string& closing_member,
               int64_t closing, int64_t t, const std::string& gm_id, const std::string& request) {
  Json r = {{"u_id", uid}, {"a", amount}, {"s", 1}, {closing_member, closing}, {"t", t}, {"type", type}};
  // An empty gm_id is left out, not stored as an empty text: AddTxnWrites writes each member
  // present, and an empty one would overwrite the link the app makes.
  if (!gm_id.empty()) r["gm_id"] = gm_id;
  if (!request.empty()) r["rq"] = request;
  return r;
}

Outcome Decline(LedgerRefusal refusal, const std::string& reason) {
  Outcome o;
  o.refusal = refusal;
  o.reason = reason;
  return o;
}

Outcome Refuse(const Json& user, const std::string& queue, const std::string& key, const std::string& reason) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  if (!Unanswered(Member(Member(node, queue), key))) return Decline(kRequestGone, "request gone or already answered");
  return Refused(std::move(node), queue, key, kRefusedByServer, reason);
}

// The first check that fails gives the refusal. Nothing in node is changed before the last check
// has passed, so a refusal stores only the answer.
Outcome ProcessGameRequest(const Json& user, const std::string& key, const Movement& m, const Limits& limits,
                           bool room_started) {
  const std::string q = "gm_rq";
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  const Json& req = Member(Member(node, q), key);
  if (!Unanswered(req)) return Decline(kRequestGone, "request gone or already answered");
  auto a = IntMember(req, "a");
  if (!a) return Refused(std::move(node), q, key, kAmountNotWhole, "amount is not a whole number");
  if (*a == 0) return Refused(std::move(node), q, key, kAmountZero, "amount is zero");
  auto chips = BalanceMember(node, "d_b");
  if (!chips) return Refused(std::move(node), q, key, kBalanceUnreadable, "chips balance unreadable");

  if (*a < 0) {
    // The request carries the stake as a negative number: a = -50 with 120 chips gives stake 50
    // and closing balance 70.
    int64_t stake = -*a;
    if (stake < limits.min_stake || stake > limits.max_stake)
      return Refused(std::move(node), q, key, kStakeOutOfBounds,
                     "stake " + std::to_string(stake) + " outside the allowed bounds");
    if (*chips < stake)
      return Refused(std::move(node), q, key, kInsufficientChips,
                     "insufficient chips: balance " + std::to_string(*chips) + ", stake " + std::to_string(stake));
    int64_t closing = *chips - stake;
    node["d_b"] = closing;
    // The stake is filed under the id of its own transaction record, which is the tid a later
    // give-back or refund must name.
    Stakes(node)[m.tid] = {{"a", stake}, {"t", m.now_ms}, {"st", kHeld}, {"q", q + "/" + key}};
    Json writes = Json::array();
    AddTxnWrites(writes, m.tid, TxnRecord(m.uid, -stake, kTypeWallet, "dbl", closing, m.now_ms, "", q + "/" + key));
    // Enters the stake in the srv/hs index by user and time; ReturnStake and SettleStake queue the
    // null write for the same path.
    writes.push_back({{"p", "srv/hs/" + m.tid}, {"v", {{"u", m.uid}, {"t", m.now_ms}}}});
    AddOutbox(node, m.tid, std::move(writes));
    node[q][key]["s"] = 1;
    node[q][key]["tid"] = m.tid;
    Outcome o;
    o.commit = o.accepted = true;
    o.stake_tid = m.tid;
    o.node = std::move(node);
    return o;
  }

  // A stake given back.
  auto tid = StringMember(req, "tid");
  if (!tid || !SafeKey(*tid)) return Refused(std::move(node), q, key, kNoValidTid, "give-back without a valid tid");
  const Json& stk = Member(Member(Member(node, "sv"), "stk"), *tid);
  if (!stk.is_object())
    return Refused(std::move(node), q, key, kNotOwnStake, "tid " + *tid + " is not a stake of this user");
  auto st = StringMember(stk, "st");
  if (!st || *st != kHeld)
    return Refused(std::move(node), q, key, kStakeNotHeld,
                   "stake " + *tid + " is not held (state " + st.value_or("?") + ")");
  auto amount = IntMember(stk, "a");
  if (!amount || *amount != *a)
    return Refused(std::move(node), q, key, kAmountMismatch,
                   "amount " + std::to_string(*a) + " does not match stake " + *tid);
  if (room_started) return Refused(std::move(node), q, key, kRoomStarted, "room of stake " + *tid + " has started");
  // ReturnStake edits a copy, so node is still unchanged if it declines, and the decline can be
  // turned into a stored refusal. From here on the answer goes into o.node; writing it to node
  // would lose it.
  Outcome o = ReturnStake(node, *tid, m, q + "/" + key);
  if (!o.commit) return Refused(std::move(node), q, key, o.refusal, o.reason);
  o.node[q][key]["s"] = 1;
  o.node[q][key]["tid"] = m.tid;
  return o;
}

Outcome ProcessRefundRequest(const Json& user, const std::string& key, const Movement& m, bool room_started) {
  const std::string q = "ref_rq";
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  const Json& req = Member(Member(node, q), key);
  if (!Unanswered(req)) return Decline(kRequestGone, "request gone or already answered");
  auto tid = StringMember(req, "tid");
  if (!tid || !SafeKey(*tid)) return Refused(std::move(node), q, key, kNoValidTid, "refund without a valid tid");
  const Json& stk = Member(Member(Member(node, "sv"), "stk"), *tid);
  if (!stk.is_object())
    return Refused(std::move(node), q, key, kNotOwnStake, "tid " + *tid + " is not a match fee of this user");
  auto st = StringMember(stk, "st");
  if (!st || *st != kHeld)
    return Refused(std::move(node), q, key, kStakeNotHeld,
                   "match fee " + *tid + " is not refundable (state " + st.value_or("?") + ")");
  if (room_started) return Refused(std::move(node), q, key, kRoomStarted, "room of match fee " + *tid + " has started");
  Outcome o = ReturnStake(node, *tid, m, q + "/" + key);
  if (!o.commit) return Refused(std::move(node), q, key, o.refusal, o.reason);
  // ReturnStake has already made the list under m.tid, so this write must follow it. It joins the
  // same entry, and the paying record is marked in the same flush as the return.
  o.node["sv"]["ob"][m.tid].push_back({{"p", "wa_txn/" + *tid + "/c_s"}, {"v", 1}});
  o.node[q][key]["s"] = 1;
  o.node[q][key]["tid"] = m.tid;
  return o;
}

Outcome ReturnStake(const Json& user, const std::string& tid, const Movement& m, const std::string& why) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  const Json& stk = Member(Member(Member(node, "sv"), "stk"), tid);
  auto st = StringMember(stk, "st");
  if (!st || (*st != kHeld && *st != kInPlay)) return Decline(kStakeClosed, "stake " + tid + " is not held or in play");
  auto amount = IntMember(stk, "a");
  if (!amount || *amount <= 0) return Decline(kStakeWithoutAmount, "stake " + tid + " has no amount");
  auto chips = BalanceMember(node, "d_b");
  if (!chips) return Decline(kBalanceUnreadable, "chips balance unreadable");
  std::string room = StringMember(stk, "g").value_or("");
  int64_t closing = *chips + *amount;
  node["d_b"] = closing;
  // The stake record stays, with state r and the returning tid, so a second return finds it closed
  // and declines.
  Stakes(node)[tid]["st"] = kReturned;
  Stakes(node)[tid]["rt"] = m.tid;
  Json writes = Json::array();
  AddTxnWrites(writes, m.tid, TxnRecord(m.uid, *amount, kTypeWallet, "dbl", closing, m.now_ms, room, why));
  writes.push_back({{"p", "srv/hs/" + tid}, {"v", nullptr}});
  AddOutbox(node, m.tid, std::move(writes));
  Outcome o;
  o.commit = o.accepted = true;
  o.stake_tid = tid;
  o.node = std::move(node);
  return o;
}

// The marker in sv/won, the balance and the record go into one commit, so a second call for the
// same room_key sees the marker and declines, even under another request key.
Outcome ApplyWin(const Json& user, const std::string& key, const Movement& m, int64_t net, const std::string& room_key,
                 const std::string& room_id) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  if (Member(Member(Member(node, "sv"), "won"), room_key).is_string())
    return Decline(kAlreadyPaid, "room " + room_key + " already paid");
  auto win = BalanceMember(node, "w_b");
  if (!win) return Decline(kBalanceUnreadable, "winnings balance unreadable");
  if (net < 0) return Decline(kNegativePayout, "negative payout");
  int64_t closing = *win + net;
  node["w_b"] = closing;
  ServerKept(node)["won"][room_key] = m.tid;
  Json writes = Json::array();
  AddTxnWrites(writes, m.tid,
               TxnRecord(m.uid, net, kTypeWin, "bl", closing, m.now_ms, room_id, key.empty() ? "" : "w_rq/" + key));
  AddOutbox(node, m.tid, std::move(writes));
  // A win may come without a request (empty key), and a request that is gone or answered by now is
  // left alone; the win is paid either way.
  if (!key.empty() && Unanswered(Member(Member(node, "w_rq"), key))) {
    node["w_rq"][key]["s"] = 1;
    node["w_rq"][key]["tid"] = m.tid;
  }
  Outcome o;
  o.commit = o.accepted = true;
  o.node = std::move(node);
  return o;
}

Outcome ApplyCredit(const Json& user, const Movement& m, int64_t chips, const Limits& limits) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  if (chips <= 0 || chips > limits.max_credit)
    return Decline(kCreditOutOfBounds, "credit " + std::to_string(chips) + " outside the allowed bounds");
  auto cur = BalanceMember(node, "d_b");
  if (!cur) return Decline(kBalanceUnreadable, "chips balance unreadable");
  int64_t closing = *cur + chips;
  node["d_b"] = closing;
  if (!node.contains("w_b")) node["w_b"] = 0;
  if (!node.contains("wd_c")) node["wd_c"] = 0;
  Json& sv = ServerKept(node);
  sv["cr"] = AsInt(Member(sv, "cr")).value_or(0) + chips;
  Json writes = Json::array();
  AddTxnWrites(writes, m.tid, TxnRecord(m.uid, chips, kTypeCredit, "dbl", closing, m.now_ms, "", "operator"));
  AddOutbox(node, m.tid, std::move(writes));
  Outcome o;
  o.commit = o.accepted = true;
  o.node = std::move(node);
  return o;
}

// A linked stake is returned as soon as it is met, while an unlinked one is only remembered until
// the loop ends, so a link beats a newer payment. With fee 50 and two unlinked stakes of 50 at t =
// 1000 and t = 2000, the second is chosen.
std::string FindStakeForRoom(const Json& user, const std::string& room, int64_t fee) {
  const Json& stk = Member(Member(user, "sv"), "stk");
  if (!stk.is_object()) return "";
  std::string best;
  int64_t best_t = -1;
  for (auto it = stk.begin(); it != stk.end(); ++it) {
    const Json& s = it.value();
    if (StringMember(s, "st").value_or("") != kHeld) continue;
    auto g = StringMember(s, "g");
    if (g && *g == room && (fee <= 0 || IntMember(s, "a").value_or(-1) == fee)) return it.key();
    if (g) continue;  // linked to another room (or a linked stake of the wrong amount)
    if (fee <= 0 || IntMember(s, "a").value_or(-1) != fee) continue;
    int64_t t = IntMember(s, "t").value_or(0);
    if (t > best_t) {
      best_t = t;
      best = it.key();
    }
  }
  return best;
}

std::string StakeRoomKey(const Json& stake) {
  if (auto rk = StringMember(stake, "rk")) return *rk;
  return StringMember(stake, "g").value_or("");
}

std::string FindStakeInPlay(const Json& user, const std::string& room_key) {
  const Json& stk = Member(Member(user, "sv"), "stk");
  // An empty key must find nothing: StakeRoomKey gives "" for a stake without a room, and the two
  // would match.
  if (!stk.is_object() || room_key.empty()) return "";
  for (auto it = stk.begin(); it != stk.end(); ++it) {
    if (StringMember(it.value(), "st").value_or("") == kInPlay && StakeRoomKey(it.value()) == room_key) return it.key();
  }
  return "";
}

namespace {
// room_id (with room_key) non-empty: the stake is linked to that room id and tied to the key.
Outcome ChangeStake(const Json& user, const std::string& tid, const char* from, const char* to,
                    const std::string& room_id, const std::string& room_key) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  const Json& stk = Member(Member(Member(node, "sv"), "stk"), tid);
  if (StringMember(stk, "st").value_or("") != from)
    return Decline(kStakeNotInState, "stake " + tid + " is not in state " + from);
  if (!room_id.empty()) {
    auto g = StringMember(stk, "g");
    // A stake with no link yet may go to any room, a linked one only to its own.
    if (g && *g != room_id) return Decline(kStakeOfOtherRoom, "stake " + tid + " belongs to room " + *g);
    Stakes(node)[tid]["g"] = room_id;
    Stakes(node)[tid]["rk"] = room_key;
  }
  Stakes(node)[tid]["st"] = to;
  Outcome o;
  o.commit = o.accepted = true;
  o.stake_tid = tid;
  o.node = std::move(node);
  return o;
}
}  // namespace

Outcome SealStake(const Json& user, const std::string& tid, const std::string& room_id, const std::string& room_key) {
  return ChangeStake(user, tid, kHeld, kInPlay, room_id, room_key);
}

Outcome LinkStake(const Json& user, const std::string& tid, const std::string& room) {
  Json node;
  if (!UserNodeObject(user, node)) return Decline(kNotAnObject, "user node is not an object");
  const Json& stk = Member(Member(Member(node, "sv"), "stk"), tid);
  if (StringMember(stk, "st").value_or("") != kHeld) return Decline(kStakeNotHeld, "stake " + tid + " is not held");
  if (stk.contains("g")) return Decline(kStakeAlreadyLinked, "stake " + tid + " is already linked");
  Stakes(node)[tid]["g"] = room;
  Outcome o;
  o.commit = o.accepted = true;
  o.stake_tid = tid;
  o.node = std::move(node);
  return o;
}

Outcome SettleStake(const Json& user, const std::string& tid) {
  // The empty room arguments leave g and rk as they are, so the settled stake still names its
  // room.
  Outcome o = ChangeStake(user, tid, kInPlay, kSettled, "", "");
  if (o.commit) {
    // the stake left play: drop it from the held-stake index (flushed like any outbox)
    o.node["sv"]["ob"]["settle_" + tid] = Json::array({{{"p", "srv/hs/" + tid}, {"v", nullptr}}});
  }
  return o;
}

// Chips 300 and winnings 50 give 350. Stakes already paid are not part of it, since d_b was
// reduced when they were paid; StakesInPlay counts those that are still open.
int64_t Balance(const Json& user) {
  return AsInt(Member(user, "d_b")).value_or(0) + AsInt(Member(user, "w_b")).value_or(0);
}

int64_t StakesInPlay(const Json& user) {
  const Json& stk = Member(Member(user, "sv"), "stk");
  if (!stk.is_object()) return 0;
  int64_t sum = 0;
  for (const auto& s : stk) {
    auto st = StringMember(s, "st").value_or("");
    if (st == kHeld || st == kInPlay) sum += IntMember(s, "a").value_or(0);
  }
  return sum;
}

// An entry may be a list or an object whose values are the writes; the keys of an object are
// ignored.
std::vector<std::pair<std::string, Json>> OutboxWrites(const Json& entry) {
  std::vector<std::pair<std::string, Json>> out;
  auto take = [&](const Json& w) {
    auto p = StringMember(w, "p");
    if (p && !p->empty()) out.emplace_back(*p, Member(w, "v"));
  };
  if (entry.is_array()) {
    for (const auto& w : entry) take(w);
  } else if (entry.is_object()) {
    for (const auto& w : entry) take(w);
  }
  return out;
}

}  // namespace kv::server::ledger
