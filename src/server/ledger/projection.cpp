/*
 * Carries money requests from the tree to the SQL ledger and writes the answers back. OnRequest
 * parses a record and submits it to the store; the answer is posted to the main thread, where
 * Project turns it into one tree update. OnRequest and Project share the set of requests in flight
 * without a lock, so both must run on the main thread. Recover feeds old records through the same
 * path, and CompareTree checks the two sides against each other without changing either.
 */
#include "server/ledger/projection.h"

#include <map>

#include "platform/schema.h"
#include "server/util.h"

namespace kv::server::ledger_sql {

namespace {

bool IsStakeQueue(const std::string& queue) { return queue == kv::schema::queue::kStake; }
bool IsRefundQueue(const std::string& queue) { return queue == kv::schema::queue::kRefund; }

}  // namespace

std::optional<MoneyRequest> RequestOfRecord(const std::string& queue, const std::string& uid, const std::string& key,
                                            const Json& record, std::string* why) {
  auto no = [why](const std::string& reason) -> std::optional<MoneyRequest> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (!IsStakeQueue(queue) && !IsRefundQueue(queue)) return no("not a money queue: " + queue);
  // Both become parts of tree paths and of the idempotency key, so they are checked before any
  // path is built.
  if (!SafeKey(uid) || !SafeKey(key)) return no("unsafe user or request key");
  if (!record.is_object()) return no("request is not an object");
  if (record.contains(kv::schema::req::kStatus)) return no("request already answered");
  MoneyRequest r;
  r.uid = uid;
  r.idem = kv::schema::QueuePath(uid, queue) + "/" + key;
  auto tid = StringMember(record, std::string(kv::schema::req::kTxn));
  // A missing or unusable id is not refused here; the request goes on with an empty stake.
  r.stake = tid && SafeKey(*tid) ? *tid : "";
  if (IsRefundQueue(queue)) {
    r.op = Op::kRefund;
    return r;
  }
  auto a = IntMember(record, std::string(kv::schema::req::kAmount));
  if (!a) return no("amount is not a whole number");
  // The sign chooses the operation: -500 is a stake of 500, 500 gives 500 back, and 0 counts as a
  // stake of 0.
  if (*a <= 0) {
    r.op = Op::kStake;
    r.amount = -*a;
  } else {
    r.op = Op::kGiveBack;
    r.amount = *a;
  }
  return r;
}

Json ProjectionUpdate(const std::string& queue, const std::string& key, const MoneyRequest& r, const Answer& a,
                      const std::string& gm_id) {
  namespace s = kv::schema;
  Json u = Json::object();
  std::string req = s::QueuePath(r.uid, queue) + "/" + key + "/";
  if (a.accepted) {
    u[req + std::string(s::req::kStatus)] = 1;
    u[req + std::string(s::req::kTxn)] = a.tid;
  } else {
    u[req + std::string(s::req::kStatus)] = 0;
    u[req + "err"] = a.reason;
  }
  // A refused request still refreshes both balances, but gets no transaction record and no stake
  // paths.
  u[s::UserMember(r.uid, s::user::kChips)] = a.now_chips;
  u[s::UserMember(r.uid, s::user::kWinnings)] = a.now_winnings;
  if (!a.accepted) return u;
  // the transaction record, member by member (the lobby adds gm_id of its own)
  Json rec = ledger::TxnRecord(r.uid, a.amount, ledger::kTypeWallet, "dbl", a.chips, a.t,
                               r.op == Op::kStake ? "" : gm_id, queue + "/" + key);
  for (auto it = rec.begin(); it != rec.end(); ++it) u[s::TransactionPath(a.tid) + "/" + it.key()] = it.value();
  if (!a.stake.empty()) {
    std::string stk = s::UserMember(r.uid, "sv/stk/" + a.stake) + "/";
    // This path gets an entry only for the two open states; any other state, an empty one
    // included, writes null there.
    std::string held = std::string(s::kServerState) + "/hs/" + a.stake;
    if (r.op == Op::kStake) {
      u[stk + "a"] = a.stake_amount;
      u[stk + "t"] = a.t;
      u[stk + "q"] = queue + "/" + key;
    } else {
      u[stk + "rt"] = a.tid;
    }
    if (!a.stake_state.empty()) u[stk + "st"] = a.stake_state;
    // the index of stakes not yet settled or given back (the clean-up of left-over stakes reads it)
    if (a.stake_state == ledger::kHeld || a.stake_state == ledger::kInPlay)
      u[held] = Json{{"u", r.uid}, {"t", a.t}};
    else
      u[held] = nullptr;
    // The stake's id serves as a transaction id here: a refund marks the transaction record of the
    // stake itself.
    if (r.op == Op::kRefund) u[s::TransactionPath(a.stake) + "/c_s"] = 1;
  }
  return u;
}

// A user or value missing on one side counts as 0, so a tree user with 0 chips and 0 winnings
// agrees with having no account. The second loop finds accounts the tree lacks and reports only
// those with a balance other than 0.
std::vector<std::string> CompareTree(const Json& users, const std::vector<UserBalances>& ledger) {
  std::vector<std::string> out;
  std::map<std::string, const UserBalances*> by_uid;
  for (const auto& b : ledger) by_uid[b.uid] = &b;
  auto member = [](const Json& u, std::string_view m) { return AsInt(Member(u, std::string(m))).value_or(0); };
  if (users.is_object()) {
    for (auto it = users.begin(); it != users.end(); ++it) {
      auto f = by_uid.find(it.key());
      int64_t chips = f == by_uid.end() ? 0 : f->second->chips, win = f == by_uid.end() ? 0 : f->second->winnings;
      int64_t tc = member(it.value(), kv::schema::user::kChips), tw = member(it.value(), kv::schema::user::kWinnings);
      if (tc != chips)
        out.push_back("chips of " + it.key() + ": tree " + std::to_string(tc) + ", ledger " + std::to_string(chips));
      if (tw != win)
        out.push_back("winnings of " + it.key() + ": tree " + std::to_string(tw) + ", ledger " + std::to_string(win));
    }
  }
  for (const auto& b : ledger) {
    if ((b.chips || b.winnings) && !(users.is_object() && users.contains(b.uid)))
      out.push_back("user " + b.uid + " holds money in the ledger but is not in the tree");
  }
  return out;
}

Projector::Projector(kv::db::Database admin, std::shared_ptr<LedgerStore> store, Dispatch dispatch,
                     ledger::Limits limits)
    : admin_(std::move(admin)), store_(std::move(store)), dispatch_(std::move(dispatch)), limits_(limits) {}

void Projector::OnRequest(const std::string& queue, const std::string& uid, const std::string& key, const Json& record,
                          bool room_started) {
  std::string why;
  auto r = RequestOfRecord(queue, uid, key, record, &why);
  // The text compared below must stay equal to the reason given in RequestOfRecord, or such
  // records would get no answer. Requests turned down for other reasons are dropped without a
  // write, and one in flight is left to Project.
  if (!r) {
    // a record that can be answered without the ledger: refused in the tree at once
    if (why == "amount is not a whole number" && !inflight_.count(kv::schema::QueuePath(uid, queue) + "/" + key)) {
      std::string req = kv::schema::QueuePath(uid, queue) + "/" + key + "/";
      admin_.Root().UpdateChildren({{req + std::string(kv::schema::req::kStatus), 0}, {req + "err", why}});
    }
    return;
  }
  if (inflight_.count(r->idem)) return;
  inflight_.insert(r->idem);
  r->tid = admin_.Ref(kv::schema::kTransactions).Push().Key();
  r->now_ms = dispatch_.now_ms();
  r->limits = limits_;
  r->room_started = room_started;
  ++pending_;
  // Needs the Projector to be owned by a shared_ptr; self then keeps it alive until the answer has
  // been handled.
  auto self = shared_from_this();
  // Taken before r is moved into the store, because Project needs the request again to build its
  // paths.
  MoneyRequest copy = *r;
  store_->Submit(std::move(*r), [self, queue, key, copy](const Answer& a) {
    // on the store's writer thread: hand over to the main thread, in commit order
    self->dispatch_.post_main([self, queue, key, copy, a] { self->Project(queue, key, copy, a); });
  });
}

void Projector::Project(const std::string& queue, const std::string& key, const MoneyRequest& r, const Answer& a) {
  // Cleared ahead of the early returns, so that a request whose answer failed can be sent again.
  inflight_.erase(r.idem);
  --pending_;
  if (!a.ok) return;  // nothing committed: the record stays unanswered, a re-scan sends it again
  // From a start of 2, two answers are written while the counter goes to 1 and then 0; the third
  // finds 0 and is not written. A negative value does not count down.
  int n = stop_after_.load();
  if (n == 0) return;
  if (n > 0) stop_after_.store(n - 1);
  admin_.Root().UpdateChildren(ProjectionUpdate(queue, key, r, a));
  ++projected_;
}

void Projector::Recover(const Json& users) {
  if (!users.is_object()) return;
  for (auto u = users.begin(); u != users.end(); ++u) {
    // For each user, stakes are sent before refunds. RequestOfRecord filters out the records that
    // already have a status.
    for (std::string_view q : {kv::schema::queue::kStake, kv::schema::queue::kRefund}) {
      const Json& recs = Member(u.value(), std::string(q));
      if (!recs.is_object()) continue;
      for (auto r = recs.begin(); r != recs.end(); ++r) OnRequest(std::string(q), u.key(), r.key(), r.value());
    }
  }
}

}  // namespace kv::server::ledger_sql
