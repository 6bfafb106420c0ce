// Win claims: checked against the replay, the pot claimed once under srv/rooms, paid to
// the winner from the room's pot in the ledger of record and projected into the tree,
// then the other stakes settled.
#include "server/rooms.h"

#include <algorithm>
#include <atomic>

#include "platform/schema.h"
#include "server/ledger.h"
#include "server/ledger_record.h"
#include "server/reads.h"
#include "server/room_key.h"
#include "server/rooms_internal.h"
#include "server/user_tx.h"

namespace kv::server {

using namespace rooms_internal;

// Returns the winning seat's index, or -1 with the reason in *why. The outcomes are tried in a
// fixed order: a replay issue or an unlisted forfeit blocks any winner, then comes the winner the
// replay decided, then the last seat still present. The method changes nothing in the room, so
// forfeits have to be listed before it is called.
int Rooms::DecideWinner(const Room& r, std::string* why) const {
  auto rep = Replay(r);
  if (rep.issue) {
    *why = "replay found " + rep.issue->what;
    return -1;
  }
  // A forfeit found by the replay is accepted only once its seat is in departed. One unlisted seat
  // is enough to hold back the decision, even if the replay already names a winner.
  for (const auto& f : rep.forfeits)
    if (!r.departed.count(ludo::Index(f.seat))) {
      *why = "replay found " + f.what + " (the seat is not listed as gone yet)";
      return -1;
    }
  if (rep.decided && ludo::IsSeatColour(rep.winner)) return ludo::Index(rep.winner);
  // With four seats and seats 0, 2 and 3 departed, left holds only 1 and seat 1 wins. If two seats
  // remain, or none, the match counts as undecided.
  std::vector<int> left;
  for (int i = 0; i < r.seats; ++i)
    if (!r.departed.count(i)) left.push_back(i);
  if (left.size() == 1) return left[0];
  *why = "match not decided (" + std::to_string(rep.rollsReplayed) + " rolls replayed, awaiting " +
         std::string(ludo::ColourText(rep.awaiting)) + " " + rep.awaitingWhat + ")";
  return -1;
}

// The refusal is written through a user transaction, and the claim stays in claims_inflight_ until
// that transaction reports back. Until then OnClaim drops a repeated trigger for the same record.
void Rooms::RefuseClaim(const std::string& uid, const std::string& key, const std::string& reason) {
  auto self = shared_from_this();
  std::string id = uid + "/" + key;
  ctx_->Log("w_rq " + id + " refused: " + reason);
  ctx_->metrics().Refused(schema::queue::kWin, reason, ctx_->Now());
  RunUserTransaction(ctx_, uid, [key, reason](const Json& user) { return ledger::Refuse(user, "w_rq", key, reason); },
                     [self, id](bool, const ledger::Outcome&) { self->claims_inflight_.erase(id); });
}

namespace {

// Keys of the rooms the stakes of a user node's sv/stk are in play in under room id gid.
std::vector<std::string> InPlayKeys(const Json& stakes, const std::string& gid) {
  // The result has no duplicates and follows the order of the stakes. OnClaim calls this twice on
  // the same value and relies on getting the same order both times.
  std::vector<std::string> keys;
  if (!stakes.is_object()) return keys;
  for (const auto& s : stakes) {
    if (StringMember(s, "st").value_or("") != ledger::kInPlay || StringMember(s, "g").value_or("") != gid) continue;
    std::string k = ledger::StakeRoomKey(s);
    if (SafeKey(k) && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  return keys;
}

}  // namespace

void Rooms::OnClaim(const std::string& uid, const std::string& key, const Json& rec) {
  // A record that already has "s" has been answered; PayWinner sets it in the same update that
  // carries the new balances.
  if (!rec.is_object() || rec.contains("s") || !SafeKey(uid) || !SafeKey(key)) return;
  std::string id = uid + "/" + key;
  if (claims_inflight_.count(id)) return;
  claims_inflight_.insert(id);
  auto a = IntMember(rec, "a");
  auto gid = StringMember(rec, "gid");
  if (!a || *a <= 0) return RefuseClaim(uid, key, "pot is not a positive whole number");
  if (!gid || !SafeKey(*gid)) return RefuseClaim(uid, key, "no valid room id");
  auto self = shared_from_this();
  int64_t claimed = *a;
  // A claim names a room id only. The room it is paid from is one the claimant's stake of
  // that id is in play in (the stake records the room's key, whose record holds its
  // path); the rooms followed here with that id and the claimant seated come after, so
  // that a claim on a room already paid or called off is answered with the reason.
  ReadPaths(
      ctx_, {"cash_users/" + uid + "/sv/stk"},
      [gid = *gid](const PathValues& v) {
        std::vector<std::string> paths;
        for (const auto& k : InPlayKeys(v[0].value, gid)) paths.push_back("srv/rooms/" + k + "/p");
        return paths;
      },
      [self, uid, key, claimed, gid = *gid](const PathValues& v) {
        if (v[0].failed) return self->RefuseClaim(uid, key, "the claimant's stakes could not be read");
        std::vector<std::string> paths;
        auto keys = InPlayKeys(v[0].value, gid);
        // v[0] holds the stakes and v[i + 1] the stored path of keys[i], because the second round
        // of reads was built from the same list in the same order.
        for (size_t i = 0; i < keys.size() && i + 1 < v.size(); ++i) {
          auto path = RecordRoomPath(keys[i], Json{{"p", v[i + 1].value}});
          if (path && ParseRoomPath(*path)->id == gid) paths.push_back(*path);
        }
        // Followed rooms are appended behind the stake rooms, and only if their path is not in the
        // list yet, so no room is tried twice because of this step.
        for (const auto& [path, r] : self->rooms_) {
          bool seated = false;
          for (int i = 0; i < r.seats; ++i) seated = seated || r.uids[static_cast<size_t>(i)] == uid;
          if (r.rid == gid && seated && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
        }
        self->ClaimAmong(uid, key, claimed, gid, std::move(paths), 0, "");
      });
}

// Tries the candidate rooms one after another, calling itself with i + 1 from the WithRoom
// callback until one room accepts the claim or the list runs out. The first reason met is kept: if
// the first room was already paid and the second does not seat the claimant, the answer is
// "already paid".
void Rooms::ClaimAmong(const std::string& uid, const std::string& key, int64_t claimed, const std::string& gid,
                       std::vector<std::string> paths, size_t i, std::string reason) {
  if (i >= paths.size()) {
    if (reason.empty()) reason = "no stake of the claimant is in play in a room " + gid;
    return RefuseClaim(uid, key, reason);
  }
  auto self = shared_from_this();
  // The path is copied out before the list is moved into the callback, which is mutable so that it
  // can move the list on to the next step.
  std::string path = paths[i];
  WithRoom(path, [self, uid, key, claimed, gid, paths = std::move(paths), i, reason, path](Room* r) mutable {
    std::string why;
    if (!r) {
      why = "room " + path + " is unknown or never started";
    } else if (r->status == RoomStatus::kWon && r->pay_uid == uid && r->pay_key == key && !r->pay_tid.empty()) {
      // the claim a stopped instance had accepted: finish it (paying is idempotent)
      return self->PayWinner(path, uid, key, r->pay_tid);
    } else {
      // Must come before the claim is judged, since DecideWinner turns down a forfeit whose seat
      // is not in departed yet.
      self->ListForfeits(*r);
      why = self->ClaimRefusal(*r, uid, claimed);
      if (why.empty()) return self->Settle(*r, uid, key);
    }
    self->ClaimAmong(uid, key, claimed, gid, std::move(paths), i + 1, reason.empty() ? why : reason);
  });
}

// An empty string means the claim may be settled. Status is checked first, so a claim on a
// finished room is answered with that fact rather than with a complaint about seat or amount.
std::string Rooms::ClaimRefusal(const Room& r, const std::string& uid, int64_t claimed) const {
  const std::string& room = r.path;
  if (r.status == RoomStatus::kCalledOff) return "room " + room + " was called off";
  if (r.status == RoomStatus::kWon) return "pot of room " + room + " already paid";
  if (r.fee <= 0) return "room " + room + " has no stake";
  int seat = -1;
  for (int i = 0; i < r.seats; ++i)
    if (r.uids[static_cast<size_t>(i)] == uid) seat = i;
  if (seat < 0) return "claimant is not seated in room " + room;
  // Departed seats still count towards the pot: a fee of 50 with four seats gives 200, and a claim
  // of 150 is refused. The claimed amount is only compared here; what gets paid comes from the
  // ledger's answer.
  int64_t pot = r.fee * r.seats;
  if (claimed != pot) return "claimed pot " + std::to_string(claimed) + " but room pot is " + std::to_string(pot);
  std::string why;
  int winner = DecideWinner(r, &why);
  if (winner < 0) return why;
  if (winner != seat) return std::string("claim by ") + kColours[seat] + " but the replay's winner is " + kColours[winner];
  return "";
}

// Claims the pot by moving the room record from active to won in a transaction, and pays only
// after that has committed. Of several attempts, one finds the record active and without "pay";
// the others abort. An empty key means there is no claim record to answer.
void Rooms::Settle(Room& r, const std::string& uid, const std::string& key) {
  if (r.settling) {
    if (!key.empty()) RefuseClaim(uid, key, "pot of room " + r.path + " is being paid");
    return;
  }
  r.settling = true;
  std::string path = r.path, tid = ctx_->NewTid();
  int64_t now = ctx_->Now();
  auto self = shared_from_this();
  auto took = std::make_shared<std::atomic<bool>>(false);
  ctx_->Ref("srv/rooms/" + r.key)
      .RunTransaction(
          [uid, key, tid, now, took](const Json& cur) -> std::optional<Json> {
            // The store may run this function more than once, so the flag is reset on each run and
            // reflects the last one. A commit of the null placeholder leaves it false and is not
            // taken for a claimed pot.
            took->store(false);
            if (cur.is_null()) return Json();  // not known yet: the store re-runs on the stored value
            if (!cur.is_object() || StoredRoomStatus(cur) != RoomStatus::kActive || cur.contains("pay")) return std::nullopt;
            Json n = cur;
            n["st"] = RoomStatusText(RoomStatus::kWon);
            n["end"] = now;
            // LoadRoom reads these three members back after a restart and finishes the payout with
            // the same tid.
            n["pay"] = {{"u", uid}, {"k", key}, {"tid", tid}};
            took->store(true);
            return n;
          },
          [self, path, uid, key, tid, took](const kv::db::Error& e, bool done, const kv::db::DataSnapshot&) {
            bool committed = done && took->load();
            self->ctx_->Post([self, path, uid, key, tid, e, committed] {
              auto it = self->rooms_.find(path);
              if (it != self->rooms_.end()) it->second.settling = false;
              if (!committed) {
                if (!key.empty()) self->RefuseClaim(uid, key, "pot of room " + path + " already paid or called off");
                if (e.code != kv::db::Error::kAborted) self->ctx_->Log("payout of room " + path + " not claimed: " + e.message);
                return;
              }
              // The seed is revealed only after the stored record says won, so it stays hidden
              // while the match can still go on.
              if (it != self->rooms_.end()) {
                it->second.status = RoomStatus::kWon;
                it->second.pay_uid = uid;
                it->second.pay_key = key;
                it->second.pay_tid = tid;
                self->RevealDice(it->second);
              }
              // If this stops here, the stored "pay" has no fee yet, which is how LoadRoom
              // recognises a payout that still has to be made.
              if (self->ctx_->CountCommit()) return;
              self->PayWinner(path, uid, key, tid);
            });
          });
}

// Reached from Settle, from a repeated claim and from LoadRoom. The paying flag keeps two runs
// from overlapping, and pay_done ends further attempts once the ledger has given its answer.
void Rooms::PayWinner(const std::string& path, const std::string& uid, const std::string& key, const std::string& tid) {
  auto it = rooms_.find(path);
  if (it == rooms_.end() || it->second.paying || it->second.pay_done) return;
  it->second.paying = true;
  std::string rid = it->second.rid, room_key = it->second.key;
  std::vector<std::string> others;
  for (int i = 0; i < it->second.seats; ++i)
    if (it->second.uids[static_cast<size_t>(i)] != uid) others.push_back(it->second.uids[static_cast<size_t>(i)]);
  auto self = shared_from_this();
  // The fee bands and the winner's own stake are read, the pot is paid in the ledger of
  // record from what was staked into it, and the win is projected into the tree.
  ReadPaths(ctx_, {"conf/wd_amt/feelist", "cash_users/" + uid + "/sv/stk"},
            [self, path, rid, room_key, uid, key, tid, others](const PathValues& v) {
    if (v[0].failed || v[1].failed) {
      self->ctx_->Log("payout of room " + path + " postponed: the fee bands or the stake could not be read");
      auto r = self->rooms_.find(path);
      if (r != self->rooms_.end()) {
        r->second.paying = false;
        r->second.pay_retry_at = self->ctx_->Now() + 5000;
      }
      return;
    }
    Json feelist = v[0].value;
    int64_t def = self->ctx_->settings().fee_percent_default;
    // FindStakeInPlay expects a whole user node, so the stakes are wrapped in the sv/stk shape.
    // The result is empty when the winner's stake is no longer in play, and the room's own key
    // then names the pot.
    std::string own = ledger::FindStakeInPlay(Json{{"sv", {{"stk", v[1].value}}}}, room_key);
    // the pot is the one the stakes went into in the ledger (a room an older instance
    // followed under another key keeps the pot its stakes were sealed into)
    std::string pot_key = own.empty() ? "" : LedgerStakeRoomKey(self->ctx_, own);
    if (pot_key.empty()) pot_key = room_key;
    ledger_sql::MoneyRequest r;
    r.op = ledger_sql::Op::kWin;
    r.uid = uid;
    // Built from the pot alone, without uid or tid, so every request for the same pot carries the
    // same key.
    r.idem = "win/" + pot_key;
    r.tid = tid;
    r.room_key = pot_key;
    r.fee_percent = [feelist, def](int64_t pot) { return ledger::FeePercent(feelist, pot, def); };
    ApplyInLedger(self->ctx_, std::move(r), [self, path, rid, room_key, uid, key, own, others](const ledger_sql::Answer& a) {
      auto it = self->rooms_.find(path);
      bool paid = a.accepted;
      if (it != self->rooms_.end()) {
        it->second.paying = false;
        it->second.pay_done = true;  // paid, or a pot the ledger will never pay (nothing was staked)
      }
      if (!paid) {
        self->ctx_->Log("payout of room " + path + " to " + uid + " not made: " + a.reason);
        if (!key.empty()) self->RefuseClaim(uid, key, a.reason);
        self->claims_inflight_.erase(uid + "/" + key);
        return;
      }
      namespace sch = kv::schema;
      // a.amount is what the winner receives after the fee: 190 paid and a fee of 10 give a pot of
      // 200.
      int64_t pot = a.amount + a.fee;
      Json u = Json::object();
      AddBalances(u, uid, a);
      std::string sv = sch::UserMember(uid, "sv") + "/";
      u[sv + "won/" + room_key] = a.tid;
      u[sv + "fee/" + room_key] = a.fee;
      Json rec = ledger::TxnRecord(uid, a.amount, ledger::kTypeWin, "bl", a.winnings, a.t, rid,
                                   key.empty() ? "" : "w_rq/" + key);
      for (auto m = rec.begin(); m != rec.end(); ++m) u[sch::TransactionPath(a.tid) + "/" + m.key()] = m.value();
      if (!key.empty()) {
        std::string req = sch::QueuePath(uid, sch::queue::kWin) + "/" + key + "/";
        u[req + "s"] = 1;
        u[req + "tid"] = a.tid;
      }
      if (!own.empty()) {
        u[sv + "stk/" + own + "/st"] = ledger::kSettled;
        u["srv/hs/" + own] = nullptr;
      }
      u["srv/rooms/" + room_key + "/pay/pot"] = pot;
      // LoadRoom takes a numeric fee here as proof that the payout reached the tree; without it
      // the room is paid again through PayWinner.
      u["srv/rooms/" + room_key + "/pay/fee"] = a.fee;
      self->ctx_->Ref("").UpdateChildren(u);
      if (!key.empty()) self->ctx_->metrics().Answered(sch::queue::kWin, true, self->ctx_->Now());
      // A duplicate answer still writes the tree, which completes a projection that was cut short,
      // but the match is not counted in the metrics again.
      if (!a.duplicate) self->ctx_->metrics().MatchFinished("ludo", self->ctx_->Now());
      if (!a.duplicate)
        self->ctx_->Log("w_rq " + uid + "/" + key + " paid " + std::to_string(a.amount) + " of a pot of " +
                        std::to_string(pot) + " (fee " + std::to_string(a.fee) + ") for room " + path);
      self->claims_inflight_.erase(uid + "/" + key);
      self->SettleOthers(room_key, others);
      self->CountMatch(path);
    }, [self, path] {
      // nothing committed: the payout is tried again later
      auto it = self->rooms_.find(path);
      if (it == self->rooms_.end()) return;
      // Clearing paying lets a later call pass the guard at the top; pay_done stays false because
      // the ledger gave no answer.
      it->second.paying = false;
      it->second.pay_retry_at = self->ctx_->Now() + 5000;
    });
  });
}

// Each user gets a separate transaction that looks up the stake by room key. A second run finds no
// stake in play and declines, so repeating it after a restart changes nothing. The winner is left
// out, as PayWinner settles that stake itself.
void Rooms::SettleOthers(const std::string& room_key, const std::vector<std::string>& uids) {
  for (const auto& uid : uids) {
    RunUserTransaction(ctx_, uid, [room_key](const Json& user) {
      std::string tid = ledger::FindStakeInPlay(user, room_key);
      if (tid.empty()) return ledger::Decline(ledger::LedgerRefusal::kNoStakeInPlay, "no stake in play");
      return ledger::SettleStake(user, tid);
    });
  }
}

}  // namespace kv::server
