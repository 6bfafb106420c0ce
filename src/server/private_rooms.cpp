/*
 * Answers users' join and leave requests for private tables and keeps each stake in step with the
 * seat it pays for. A join is checked against the room, its stake is paid or found again, the
 * request is marked with that stake, and only then is the seat taken in a room transaction; a join
 * that gets no seat gives the stake back. A leave runs the other way: seat first, then stake.
 * Requests under way are held in inflight_, and each path has to end in Done to release its key.
 * Tables close when their host leaves before the start, and tables without a creator start once
 * full.
 */
#include "server/private_rooms.h"

#include <algorithm>

#include "platform/db/database.h"
#include "platform/schema.h"
#include "server/ledger.h"
#include "server/ledger_record.h"
#include "server/reads.h"
#include "server/user_tx.h"

namespace kv::server {

namespace {

namespace sch = kv::schema;
using ledger::LedgerRefusal;

const std::string kQueue(sch::queue::kTableEntry);
// A join request that carries this member already has a stake linked to it, so OnEntry goes on to
// seating and Join does not pay for it again.
const std::string kPending(sch::table::kPendingStake);
const std::string kPlayers(sch::room::kPlayers);
const std::string kStarted(sch::room::kStarted);
const std::string kTerms(sch::table::kTerms);


// Indexing creates what is missing, so callers first check with Member that the request is there;
// otherwise an answer would bring a removed request back as a new entry.
Json& Req(Json& node, const std::string& key) { return node[kQueue][key]; }


// stake_tid carries the stake's id out of the transaction to its completion callback, where Join's
// reuse path passes it on to Seat.
ledger::Outcome Accepted(Json node, const std::string& tid) {
  ledger::Outcome o;
  o.commit = o.accepted = true;
  o.stake_tid = tid;
  o.node = std::move(node);
  return o;
}

// A stake of this user linked to the table that is still held or in play.
std::string LinkedStake(const Json& user, const std::string& rid, const std::string& prefer = "") {
  const Json& stk = Member(Member(user, "sv"), "stk");
  if (!stk.is_object()) return "";
  // Both the table and the state must match: a stake with g equal to rid but in some other state
  // no longer counts as paying for the seat.
  auto live = [&](const Json& s) {
    auto st = StringMember(s, "st").value_or("");
    return StringMember(s, "g").value_or("") == rid && (st == ledger::kHeld || st == ledger::kInPlay);
  };
  // The preferred id wins while it is live, so a request finds the stake it was marked with even
  // if the user has another one for the same table.
  if (!prefer.empty() && live(Member(stk, prefer))) return prefer;
  for (auto it = stk.begin(); it != stk.end(); ++it)
    if (live(it.value())) return it.key();
  // An empty string means that no live stake is linked to the table.
  return "";
}

// Marks entry request <key> pd = <tid> of the stake already linked to the table (a new
// stake is paid in the ledger of record: PrivateRooms::Join).
ledger::Outcome ReuseTableStake(const Json& user, const std::string& key, const std::string& rid) {
  Json node;
  if (!UserNodeObject(user, node)) return ledger::Decline(LedgerRefusal::kNotAnObject, "user node is not an object");
  // Checked again inside the transaction, because the request may have been answered or marked
  // since Join read it.
  const Json& req = Member(Member(node, kQueue), key);
  if (!Unanswered(req) || req.contains(kPending))
    return ledger::Decline(LedgerRefusal::kRequestGone, "request gone, answered or under way");
  std::string have = LinkedStake(node, rid);
  if (have.empty()) return ledger::Decline(LedgerRefusal::kNoHeldStake, "the table's stake is no longer held");
  Req(node, key)[kPending] = have;
  return Accepted(std::move(node), have);
}

// Writes the final answer into the request and drops its pd mark. With ok = 1 and stake T, a join
// {gid, t: 1, pd: T} becomes {gid, t: 1, s: 1, tid: T}; otherwise it gets s = 0 and err. A request
// already gone or answered is declined, so the first answer stands.
ledger::Outcome AnswerEntry(const Json& user, const std::string& key, int ok, const std::string& tid, int type,
                            const std::string& err = "") {
  Json node;
  if (!UserNodeObject(user, node)) return ledger::Decline(LedgerRefusal::kNotAnObject, "user node is not an object");
  if (!Unanswered(Member(Member(node, kQueue), key)))
    return ledger::Decline(LedgerRefusal::kRequestGone, "request gone or answered");
  Json& r = Req(node, key);
  r.erase(kPending);
  r["s"] = ok;
  if (ok == 1) {
    r["tid"] = tid;
    r["t"] = type;
  } else {
    r["err"] = err;
  }
  return Accepted(std::move(node), tid);
}

// The player record a table seats: the request's own record with the caller's user id,
// its texts bounded.
Json PlayerRecord(const std::string& uid, const Json& pi) {
  // A missing or non-text member becomes an empty string. The limits count bytes, not characters.
  auto text = [&pi](const char* k, size_t max) {
    std::string s = StringMember(pi, k).value_or("");
    return s.size() > max ? s.substr(0, max) : s;
  };
  std::string colour = text("assignedColor", 8);
  // Anything but the four exact names, a missing colour included, becomes RED. \"YELLOWISH\" is
  // first cut to \"YELLOWIS\", matches none of them and ends as RED.
  if (colour != "RED" && colour != "GREEN" && colour != "YELLOW" && colour != "BLUE") colour = "RED";
  // userId comes from the path the request was written under, not from its pi member, so a request
  // can seat only the user who owns the queue.
  return {{"userName", text("userName", 64)},
          {"userImageUrl", text("userImageUrl", 1024)},
          {"assignedColor", colour},
          {"userId", uid}};
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

PrivateRooms::PrivateRooms(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) {}

void PrivateRooms::Start() {
  auto self = shared_from_this();
  // The server's own writes to a request, such as the pd mark and the answer, fall under this path
  // too, so OnEntry has to cope with being called for a request it is already working on.
  ctx_->OnWrite(std::string(sch::kUsers) + "/{uid}/" + kQueue + "/{key}", [self](const kv::db::Change& c) {
    self->OnEntry(c.params.at("uid"), c.params.at("key"), c.after);
  });
  ctx_->OnWrite(std::string(sch::kPrivateRooms) + "/{rid}/" + kPlayers, [self](const kv::db::Change& c) {
    self->OnPlayers(c.params.at("rid"), c.before, c.after);
  });
}

// Takes up requests left over from an earlier run by passing every stored one to OnEntry, which
// drops those needing no work. done is called once they have been handed over, not once they are
// finished.
void PrivateRooms::Rescan(std::function<void()> done) {
  auto self = shared_from_this();
  ReadPaths(ctx_, {std::string(sch::kUsers)}, [self, done](const PathValues& v) {
    const Json& users = v[0].value;
    if (users.is_object()) {
      for (auto u = users.begin(); u != users.end(); ++u) {
        const Json& recs = Member(u.value(), kQueue);
        if (!recs.is_object() || !SafeKey(u.key())) continue;
        for (auto r = recs.begin(); r != recs.end(); ++r) self->OnEntry(u.key(), r.key(), r.value());
      }
    }
    if (done) done();
  });
}

// Releases the request's key. A path that ended without this call would leave OnEntry ignoring
// that request for as long as this object lives.
void PrivateRooms::Done(const std::string& uid, const std::string& key) { inflight_.erase(uid + "/" + key); }

void PrivateRooms::OnEntry(const std::string& uid, const std::string& key, const Json& rec) {
  if (!Unanswered(rec) || !SafeKey(uid) || !SafeKey(key)) return;
  std::string id = uid + "/" + key;
  // A second event for a request under way is dropped here; otherwise two runs could both go
  // through the stake and seat steps for one request.
  if (inflight_.count(id)) return;
  // Marked before the branches below, since each of them, Refuse included, ends by releasing the
  // mark.
  inflight_.insert(id);
  auto gid = StringMember(rec, "gid");
  auto type = IntMember(rec, "t");
  if (!gid || !SafeKey(*gid)) return Refuse(uid, key, "no table named");
  if (type == 1) {
    // The stake was linked in an earlier run that did not reach the answer, so payment is skipped
    // and the work resumes at the seat.
    if (auto pd = StringMember(rec, kPending)) return Seat(uid, key, *gid, PlayerRecord(uid, Member(rec, "pi")), *pd);
    return Join(uid, key, rec);
  }
  if (type == 0) return Leave(uid, key, rec);
  Refuse(uid, key, "t is 1 (join) or 0 (leave)");
}

void PrivateRooms::Refuse(const std::string& uid, const std::string& key, const std::string& reason) {
  auto self = shared_from_this();
  // The key is released whether or not the refusal was written, but the log and the metrics count
  // only refusals that were.
  RunUserTransaction(
      ctx_, uid, [key, reason](const Json& user) { return ledger::Refuse(user, kQueue, key, reason); },
      [self, uid, key, reason](bool committed, const ledger::Outcome&) {
        self->Done(uid, key);
        if (committed) self->ctx_->Log(kQueue + " " + uid + "/" + key + " refused: " + reason);
        if (committed) self->ctx_->metrics().Refused(kQueue, reason, self->ctx_->Now());
      });
}

void PrivateRooms::Join(const std::string& uid, const std::string& key, const Json& rec) {
  // OnEntry has already checked that gid is present and usable as a key, hence the plain
  // dereference.
  std::string rid = *StringMember(rec, "gid");
  Json player = PlayerRecord(uid, Member(rec, "pi"));
  auto self = shared_from_this();
  // These checks run before any money moves, so a hopeless join is refused without a stake to
  // return. The room can still change afterwards, which is why Seat repeats the started, host and
  // free-seat tests in its transaction.
  ReadPaths(ctx_, {sch::PrivateRoomPath(rid)}, [self, uid, key, rid, player](const PathValues& v) {
    const Json& room = v[0].value;
    auto terms = TableTermsOf(room);
    if (!room.is_object() || !terms) return self->Refuse(uid, key, "no table " + rid);
    auto seated = SeatedIds(room);
    // A user already at the table passes the started, host and full tests. With 2 seats both
    // taken, one of them by this user, the join goes on and is answered as seated instead of
    // refused as full.
    bool mine = Contains(seated, uid);
    if (Member(room, kStarted) == Json(true) && !mine) return self->Refuse(uid, key, "table " + rid + " has started");
    if (!terms->Allows(uid)) return self->Refuse(uid, key, "not invited to table " + rid);
    // At a table with a creator, the creator must hold the first seat before others may join. With
    // creator A, an empty table refuses B, while a table seating [A] lets B through.
    if (!mine && !terms->creator.empty() && uid != terms->creator && (seated.empty() || seated[0] != terms->creator))
      return self->Refuse(uid, key, "the host of table " + rid + " is not at it");
    if (!mine && static_cast<int>(seated.size()) >= terms->seats) return self->Refuse(uid, key, "table " + rid + " is full");
    // Proposed id for a new stake. The steps after payment use the id in the ledger's answer, not
    // this one.
    std::string tid = self->ctx_->NewTid();
    int64_t stake = terms->stake;
    auto reuse = [self, uid, key, rid, player] {
      RunUserTransaction(
          self->ctx_, uid, [key, rid](const Json& user) { return ReuseTableStake(user, key, rid); },
          [self, uid, key, rid, player](bool committed, const ledger::Outcome& o) {
            // Without a commit the request is left unanswered and only its key is released, so a
            // later write or Rescan can take it up again.
            if (!committed) return self->Done(uid, key);
            if (!o.accepted) {
              self->ctx_->Log(kQueue + " " + uid + "/" + key + " refused: " + o.reason);
              return self->Done(uid, key);
            }
            self->ctx_->Log("stake " + o.stake_tid + " of " + uid + " held for table " + rid);
            self->Seat(uid, key, rid, player, o.stake_tid);
          });
    };
    // A stake already linked to the table is used again; a new one is paid in the
    // ledger of record under the request's path, then projected into the tree.
    ReadPaths(self->ctx_, {sch::UserPath(uid)}, [self, uid, key, rid, player, tid, stake, reuse](const PathValues& u) {
      const Json& user = u[0].value;
      const Json& req = Member(Member(user, kQueue), key);
      // The user is read afresh because the request may have been answered or marked while the
      // room was being read. A failed read stops here too, before anything is charged.
      if (u[0].failed || !Unanswered(req) || req.contains(kPending)) return self->Done(uid, key);
      if (!LinkedStake(user, rid).empty()) return reuse();
      std::string q = kQueue + "/" + key;
      ledger_sql::MoneyRequest r;
      r.op = ledger_sql::Op::kStake;
      r.uid = uid;
      // Built from the request's own path, so the same request run again carries the same key and
      // the ledger can tell a repeat from a new payment.
      r.idem = sch::QueuePath(uid, kQueue) + "/" + key;
      r.tid = tid;
      r.amount = stake;
      ApplyInLedger(self->ctx_, std::move(r), [self, uid, key, rid, player, q](const ledger_sql::Answer& a) {
        if (!a.accepted) {
          return self->Refuse(uid, key, a.reason);
        }
        // The balances, the stake, its transaction record, the srv/hs entry and the pd mark go out
        // in one update, so the mark arrives together with the stake it names.
        Json up = Json::object();
        AddBalances(up, uid, a);
        up[sch::UserMember(uid, "sv/stk/" + a.stake)] = {
            {"a", a.stake_amount}, {"t", a.t}, {"st", ledger::kHeld}, {"q", q}, {"g", rid}};
        Json rec = ledger::TxnRecord(uid, a.amount, ledger::kTypeWallet, "dbl", a.chips, a.t, rid, q);
        for (auto it = rec.begin(); it != rec.end(); ++it) up[sch::TransactionPath(a.stake) + "/" + it.key()] = it.value();
        // Index from stake id to user. CloseTable reads it to find the stakes of a table without
        // going through every user.
        up["srv/hs/" + a.stake] = {{"u", uid}, {"t", a.t}};
        up[sch::QueuePath(uid, kQueue) + "/" + key + "/" + kPending] = a.stake;
        self->ctx_->Ref("").UpdateChildren(up);
        self->ctx_->Log("stake " + a.stake + " of " + uid + " held for table " + rid);
        self->Seat(uid, key, rid, player, a.stake);
      }, [self, uid, key] { self->Done(uid, key); });
    });
  });
}

void PrivateRooms::Seat(const std::string& uid, const std::string& key, const std::string& rid, const Json& player,
                        const std::string& tid) {
  auto self = shared_from_this();
  ctx_->Ref(sch::PrivateRoomPath(rid))
      .RunTransaction(
          [uid, player](const Json& cur) -> std::optional<Json> {
            if (cur.is_null()) return Json();  // gone (or not cached yet: run again on the stored value)
            // Returning nullopt aborts without a write. The completion below does not treat that
            // as a failure; it looks at the room to see what the abort meant.
            if (!cur.is_object() || Member(cur, kStarted) == Json(true)) return std::nullopt;
            auto terms = TableTermsOf(cur);
            if (!terms) return std::nullopt;
            auto seated = SeatedIds(cur);
            // Keeps a user from being seated twice when the same request is run again.
            if (Contains(seated, uid)) return std::nullopt;
            if (static_cast<int>(seated.size()) >= terms->seats) return std::nullopt;
            if (!terms->creator.empty() && uid != terms->creator && (seated.empty() || seated[0] != terms->creator))
              return std::nullopt;
            Json next = cur;
            // A table nobody has joined yet has no players list, so it is made here before the
            // first push.
            if (!next[kPlayers].is_array()) next[kPlayers] = Json::array();
            next[kPlayers].push_back(player);
            return next;
          },
          [self, uid, key, rid, tid](const kv::db::Error& e, bool, const kv::db::DataSnapshot& snap) {
            // The value is copied out of the snapshot so that the posted work owns it after this
            // callback has returned.
            Json room = snap.Value();
            self->ctx_->Post([self, uid, key, rid, tid, e, room] {
              if (!self->ctx_->Alive()) return;
              // On a real database error the request keeps its pd mark and gets no answer. The
              // next Rescan then comes back to Seat with the same stake.
              if (e && e.code != kv::db::Error::kAborted) {
                self->ctx_->Log("seat of " + uid + " at table " + rid + " not given: " + e.message + "; a restart retries");
                return self->Done(uid, key);
              }
              // Decided by who sits in the room, not by the commit flag. If an earlier run wrote
              // the seat but stopped before the answer, the transaction aborts because the user is
              // already there, and the request is still answered s = 1 with its stake.
              if (Contains(SeatedIds(room), uid)) {
                RunUserTransaction(
                    self->ctx_, uid, [key, tid](const Json& user) { return AnswerEntry(user, key, 1, tid, 1); },
                    [self, uid, key, rid, tid](bool committed, const ledger::Outcome&) {
                      self->Done(uid, key);
                      if (committed) self->ctx_->Log("table " + rid + ": " + uid + " seated, stake " + tid);
                      // Called even if the answer was not committed, since the seat is taken
                      // either way and may have been the last one free.
                      self->StartIfFull(rid);
                    });
                return;
              }
              self->GiveBack(uid, key, rid, -1, "table " + rid + " has no seat for the player");
            });
          });
}

// Gives back the user's held stake of the table. type >= 0: answers the request s = 1
// with that type (a leave); type < 0: answers it s = 0 (a join that found no seat).
void PrivateRooms::GiveBack(const std::string& uid, const std::string& key, const std::string& rid, int type,
                            const std::string& why) {
  auto self = shared_from_this();
  // A held stake of the table goes back in the ledger of record first; the request is
  // answered once that is projected.
  ReadPaths(ctx_, {sch::UserPath(uid)}, [self, uid, key, rid, type, why](const PathValues& v) {
    const Json& user = v[0].value;
    const Json& req = Member(Member(user, kQueue), key);
    // A join under way names its stake in pd; failing that, tid is tried. It is only a hint:
    // LinkedStake falls back to another live stake of the table if this one is not live.
    std::string hint = StringMember(req, kPending).value_or(StringMember(req, "tid").value_or(""));
    std::string tid = LinkedStake(user, rid, hint);
    // LinkedStake also returns stakes in play, but only a held one may go back, so the state is
    // tested once more.
    bool held = !tid.empty() && StringMember(Member(Member(Member(user, "sv"), "stk"), tid), "st").value_or("") ==
                                    ledger::kHeld;
    if (v[0].failed || !held) return self->AnswerWithoutStake(uid, key, rid, type, why);
    ReturnStakeInLedger(self->ctx_, uid, tid, rid, why, [self, uid, key, rid, type, why, tid](const ledger_sql::Answer& a) {
      if (!a.accepted) return self->AnswerWithoutStake(uid, key, rid, type, why);
      // The request is answered with the id from the ledger's answer to the return, not with the
      // id of the stake itself.
      std::string back = a.tid;
      RunUserTransaction(
          self->ctx_, uid,
          [key, type, why, back](const Json& user) {
            return type >= 0 ? AnswerEntry(user, key, 1, back, type) : AnswerEntry(user, key, 0, "", 1, why);
          },
          [self, uid, key](bool, const ledger::Outcome&) { self->Done(uid, key); });
      // A repeated return still answers the request, but is not logged a second time.
      if (!a.duplicate) self->ctx_->Log("stake " + tid + " of " + uid + " given back: " + why);
    }, [self, uid, key] { self->Done(uid, key); });
  });
}

// Answers the request when there is no held stake of the table to give back.
void PrivateRooms::AnswerWithoutStake(const std::string& uid, const std::string& key, const std::string&, int type,
                                      const std::string& why) {
  auto self = shared_from_this();
  RunUserTransaction(
      ctx_, uid,
      [key, type, why](const Json& user) {
        // A leave still succeeds here, with an empty tid because nothing was returned; a join is
        // answered s = 0 with the reason.
        return type >= 0 ? AnswerEntry(user, key, 1, "", type) : AnswerEntry(user, key, 0, "", 1, why);
      },
      [self, uid, key](bool, const ledger::Outcome&) { self->Done(uid, key); });
}

void PrivateRooms::Leave(const std::string& uid, const std::string& key, const Json& rec) {
  std::string rid = *StringMember(rec, "gid");
  auto self = shared_from_this();
  ctx_->Ref(sch::PrivateRoomPath(rid))
      .RunTransaction(
          [uid](const Json& cur) -> std::optional<Json> {
            if (cur.is_null()) return Json();
            if (!cur.is_object() || Member(cur, kStarted) == Json(true)) return std::nullopt;
            const Json& players = Member(cur, kPlayers);
            if (!players.is_array()) return std::nullopt;
            Json next = cur;
            Json kept = Json::array();
            // Drops every record of this user and keeps the others in order, so the first seat,
            // which the host rule depends on, stays with the same player unless that player is the
            // one leaving.
            for (const auto& p : players)
              if (StringMember(p, "userId").value_or("") != uid) kept.push_back(p);
            // Nothing was removed, so the user was not seated. The abort still leads to GiveBack
            // below, which returns a stake held without a seat.
            if (kept.size() == players.size()) return std::nullopt;
            if (kept.empty())
              next.erase(kPlayers);
            else
              next[kPlayers] = kept;
            return next;
          },
          [self, uid, key, rid](const kv::db::Error& e, bool, const kv::db::DataSnapshot& snap) {
            Json room = snap.Value();
            self->ctx_->Post([self, uid, key, rid, e, room] {
              if (!self->ctx_->Alive()) return;
              if (e && e.code != kv::db::Error::kAborted) {
                self->ctx_->Log("leave of " + uid + " from table " + rid + " not done: " + e.message);
                return self->Done(uid, key);
              }
              // Once play has begun a seated player can't leave this way and the stake stays. A
              // user without a seat at a started table goes on to GiveBack.
              if (Member(room, kStarted) == Json(true) && Contains(SeatedIds(room), uid))
                return self->Refuse(uid, key, "table " + rid + " has started");
              self->GiveBack(uid, key, rid, 0, "left table " + rid + " before the start");
            });
          });
}

void PrivateRooms::OnPlayers(const std::string& rid, const Json& before, const Json& after) {
  if (!SafeKey(rid)) return;
  // SeatedIds expects a whole room, so each bare players list is wrapped in one.
  Json b = {{kPlayers, before}}, a = {{kPlayers, after}};
  auto was = SeatedIds(b), now = SeatedIds(a);
  // Only the loss of the first seat matters. [A, B] to [B] goes on with A as the host; [A, B] to
  // [A] stops here.
  if (was.empty() || Contains(now, was[0])) return;
  // The first seated player left: for a code table whose creator that was, the table
  // closes before the start and every stake goes back.
  auto self = shared_from_this();
  std::string host = was[0];
  ReadPaths(ctx_, {sch::PrivateRoomPath(rid)}, [self, rid, host](const PathValues& v) {
    auto terms = TableTermsOf(v[0].value);
    // The room is read again because the event carries only the players. A table without a creator
    // stops here, since its empty creator does not match the player who left.
    if (!terms || terms->creator != host || Member(v[0].value, kStarted) == Json(true)) return;
    self->CloseTable(rid, "its host left before the start");
  });
}

void PrivateRooms::CloseTable(const std::string& rid, const std::string& why) {
  auto self = shared_from_this();
  ctx_->Ref(sch::PrivateRoomPath(rid))
      .RunTransaction(
          [](const Json& cur) -> std::optional<Json> {
            // The first run may see null only because the value is not cached yet. Returning null
            // instead of aborting lets the transaction run again on the stored value.
            if (cur.is_null()) return Json();
            // Tested again in the transaction, because the table may have started since OnPlayers
            // read it; a started table must keep its room and stakes.
            if (Member(cur, kStarted) == Json(true)) return std::nullopt;
            // A null result removes the room. This comes before the stakes are returned, so a join
            // arriving meanwhile finds no room to be seated in and has its stake given back by
            // Seat.
            return Json();
          },
          [self, rid, why](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot& snap) {
            Json room = snap.Value();
            self->ctx_->Post([self, rid, why, e, committed, room] {
              if (!self->ctx_->Alive() || e || !committed || !room.is_null()) return;
              self->ctx_->Log("table " + rid + " closed: " + why);
              // the code and every stake held for the table
              ReadPaths(self->ctx_, {std::string(sch::kRoomCodes), "srv/hs"}, [self, rid, why](const PathValues& v) {
                const Json& codes = v[0].value;
                if (codes.is_object())
                  for (auto it = codes.begin(); it != codes.end(); ++it)
                    if (StringMember(it.value(), std::string(sch::room_code::kRoom)) == rid)
                      self->ctx_->Ref(sch::RoomCodePath(it.key())).RemoveValue();
                const Json& hs = v[1].value;
                if (!hs.is_object()) return;
                // The index covers the stakes of all tables and does not say which table a stake
                // belongs to, so each stake's own record is read and those of other tables are
                // skipped.
                for (auto it = hs.begin(); it != hs.end(); ++it) {
                  auto uid = StringMember(it.value(), "u");
                  if (!uid || !SafeKey(*uid)) continue;
                  std::string tid = it.key();
                  ReadPaths(self->ctx_, {sch::UserMember(*uid, "sv/stk/" + tid)},
                            [self, tid, uid = *uid, rid, why](const PathValues& s) {
                              const Json& stk = s[0].value;
                              if (StringMember(stk, "g").value_or("") != rid ||
                                  StringMember(stk, "st").value_or("") != ledger::kHeld)
                                return;  // not a held stake of the table
                              ReturnStakeInLedger(
                                  self->ctx_, uid, tid, rid, "table " + rid + " closed: " + why,
                                  [self, tid, uid, rid](const ledger_sql::Answer& a) {
                                    // The host's stake can be reached both here and through the
                                    // GiveBack of the host's own leave, so a duplicate return is
                                    // not logged again.
                                    if (a.accepted && !a.duplicate)
                                      self->ctx_->Log("stake " + tid + " of " + uid + " given back: table " + rid +
                                                      " closed");
                                  });
                            });
                }
              });
            });
          });
}

void PrivateRooms::StartIfFull(const std::string& rid) {
  // A paired table (no creator to start it) starts once every seat is taken.
  auto self = shared_from_this();
  ctx_->Ref(sch::PrivateRoomPath(rid))
      .RunTransaction(
          [](const Json& cur) -> std::optional<Json> {
            if (cur.is_null()) return Json();
            auto terms = TableTermsOf(cur);
            // Tables with a creator are left alone. A table already started aborts as well, so two
            // last joins finishing together start it once.
            if (!terms || !terms->creator.empty() || Member(cur, kStarted) == Json(true)) return std::nullopt;
            // With 4 seats, 3 players abort here and the fourth goes on to set the started flag.
            if (static_cast<int>(SeatedIds(cur).size()) < terms->seats) return std::nullopt;
            Json next = cur;
            next[kStarted] = true;
            return next;
          },
          [self, rid](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot& snap) {
            // A room that is gone also commits, as null, so the flag is checked before the start
            // is logged.
            bool started = Member(snap.Value(), kStarted) == Json(true);
            self->ctx_->Post([self, rid, e, committed, started] {
              if (!e && committed && started) self->ctx_->Log("table " + rid + " started: every seat taken");
            });
          });
}

void PrivateRooms::CreateTable(const std::string& rid, const TableTerms& terms,
                               std::function<void(bool, const std::string&)> done) {
  // An empty code is allowed and means a table without one; any other code must have the exact
  // length and be usable as a database key.
  if (!SafeKey(rid) || (!terms.code.empty() && (terms.code.size() != sch::room_code::kLength || !SafeKey(terms.code)))) {
    // Posted, not called directly, so the caller gets its answer through the context here just as
    // it does on the other paths.
    if (done) ctx_->Post([done] { done(false, "invalid room id or code"); });
    return;
  }
  // No players list is written; Seat creates it with the first player.
  Json room = {{std::string(sch::room::kId), rid},
               {std::string(sch::room::kSeats), terms.seats},
               {std::string(sch::room::kPlay), 0},
               {kStarted, false},
               {std::string(sch::room::kCreatedAt), ctx_->Now()},
               {kTerms, terms.ToJson()}};
  auto self = shared_from_this();
  ctx_->Ref(sch::PrivateRoomPath(rid))
      .RunTransaction(
          [room](const Json& cur) -> std::optional<Json> {
            // An existing room is left untouched and reported as \"room exists\", so a reused id
            // can't wipe a table with players and stakes.
            if (!cur.is_null()) return std::nullopt;
            return room;
          },
          [self, rid, terms, done](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot&) {
            self->ctx_->Post([self, rid, terms, done, e, committed] {
              if (e || !committed) {
                if (done) done(false, e ? e.message : "room exists");
                return;
              }
              self->ctx_->Log("table " + rid + " created, stake " + std::to_string(terms.stake));
              if (terms.code.empty()) {
                if (done) done(true, rid);
                return;
              }
              namespace rc = sch::room_code;
              // Written only after the room is committed, so a code does not lead to a table that
              // was not created. CloseTable finds the code again by its room member.
              Json code = {{std::string(rc::kGame), terms.game},
                           {std::string(rc::kStake), terms.stake},
                           {std::string(rc::kRoom), rid},
                           {std::string(rc::kTokensToWin), terms.tokens_to_win}};
              if (!terms.allowed.empty()) code[std::string(rc::kPlayers)] = terms.allowed;
              self->ctx_->Ref(sch::RoomCodePath(terms.code)).SetValue(code, [self, done, rid](const kv::db::Error& err) {
                self->ctx_->Post([done, rid, err] {
                  // The second argument is the room id on success and the error text on failure.
                  if (done) done(!err, err ? err.message : rid);
                });
              });
            });
          });
}

}  // namespace kv::server
