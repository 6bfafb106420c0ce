/*
 * Takes the stake and refund records found in user nodes, has the ledger decide them, and writes
 * the answers back to the tree. A record comes from a trigger or from Rescan into OnRequest, which
 * for a give-back first reads the stake and its possible rooms, and then goes to Process.
 * inflight_ holds the record's id from OnRequest until its answer or failure, so overlapping
 * triggers do not process it twice. Operator credits go through Credit, which RecoverCredits uses
 * again for credits the tree lacks. Linking a stake to its room is done in the tree alone.
 */
#include "server/money_queues.h"

#include <algorithm>

#include "platform/schema.h"
#include "server/ledger/projection.h"
#include "server/ledger_record.h"
#include "server/reads.h"
#include "server/room_key.h"
#include "server/user_tx.h"

namespace kv::server {

MoneyQueues::MoneyQueues(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) {}

ledger::Limits MoneyQueues::Limits() const {
  const auto& s = ctx_->settings();
  return ledger::Limits{s.min_stake, s.max_stake, s.max_credit};
}

void MoneyQueues::Start() {
  // The triggers hold self and so keep this object alive. A shared_ptr must already own it, so
  // Start cannot be called from the constructor.
  auto self = shared_from_this();
  for (const char* q : {"gm_rq", "ref_rq"}) {
    std::string queue = q;
    ctx_->OnWrite("cash_users/{uid}/" + queue + "/{key}", [self, queue](const kv::db::Change& c) {
      self->OnRequest(queue, c.params.at("uid"), c.params.at("key"), c.after);
    });
  }
  ctx_->OnWrite("wa_txn/{tid}/gm_id", [self](const kv::db::Change& c) { self->OnGmIdLinked(c.params.at("tid"), c.after); });
}

void MoneyQueues::OnRequest(const std::string& queue, const std::string& uid, const std::string& key, const Json& rec) {
  if (!rec.is_object() || rec.contains("s")) return;  // deleted, hostile or answered
  // Both become parts of database paths below, so they are checked before any path is built.
  if (!SafeKey(uid) || !SafeKey(key)) return;
  std::string id = uid + "/" + queue + "/" + key;
  if (inflight_.count(id)) return;
  // Claimed before the reads below, since a second trigger may arrive while they are under way.
  inflight_.insert(id);

  // A give-back names a stake; look up whether the stake's room has started.
  auto tid = StringMember(rec, "tid");
  // A refund record always gives back; a gm_rq record does so when its amount a is above 0. With a
  // = -50, or no a, no room is looked up.
  bool gives_back = (queue == "ref_rq") || (IntMember(rec, "a").value_or(0) > 0);
  // Without a usable stake id there is nothing to look up; Process still has to answer the record.
  if (!gives_back || !tid || !SafeKey(*tid)) {
    Process(queue, uid, key, rec, false, "");
    return;
  }
  auto self = shared_from_this();
  // The stake names its room id (the lobby's link) and its amount. The rooms that could
  // take it are the public rooms of that id whose path names that stake, and then only
  // when this user is seated there; their server records are read second (under the
  // room's key, or an earlier instance's record under the bare id). A room of that id
  // anywhere else takes no stake of it, and a stake linked to no usable room id has no
  // room that could have started.
  auto candidates = [](const Json& stake) {
    return StakeRoomPaths(StringMember(stake, "g").value_or(""), IntMember(stake, "a").value_or(0));
  };
  // A read in two steps: the second list of paths is worked out from the stake read in the first.
  // In the last callback v[0] is the stake and the room records follow in the order listed here.
  ReadPaths(
      ctx_, {"cash_users/" + uid + "/sv/stk/" + *tid},
      [candidates](const PathValues& s) {
        std::vector<std::string> paths;
        // The result is used unchecked, which relies on StakeRoomPaths giving only paths that have
        // a room key.
        for (const auto& path : candidates(s[0].value)) paths.push_back("srv/rooms/" + *RoomKeyOfPath(path));
        if (!paths.empty()) paths.push_back("srv/rooms/" + StringMember(s[0].value, "g").value_or(""));
        return paths;
      },
      [self, queue, uid, key, rec, candidates](const PathValues& v) {
        auto rooms = candidates(v[0].value);
        std::string id = StringMember(v[0].value, "g").value_or("");
        bool started = false;
        for (size_t i = 1; i < v.size() && !rooms.empty(); ++i) {
          // With two candidate rooms, v[1] and v[2] are the records under their keys and v[3] is
          // the one under the bare id.
          std::string record_key = i <= rooms.size() ? *RoomKeyOfPath(rooms[i - 1]) : id;
          auto path = RecordRoomPath(record_key, v[i].value);
          const Json& seated = Member(v[i].value, "u");
          bool mine = seated.is_array() && std::find(seated.begin(), seated.end(), Json(uid)) != seated.end();
          // One record has to meet both conditions: its own path is among the candidates, and this
          // user is in its seat list. A room of the same id that fails either does not count as
          // started.
          started = started || (path && std::find(rooms.begin(), rooms.end(), *path) != rooms.end() && mine);
        }
        self->Process(queue, uid, key, rec, started, id);
      });
}

void MoneyQueues::Process(const std::string& queue, const std::string& uid, const std::string& key, const Json& rec,
                          bool room_started, const std::string& stake_room) {
  std::string id = uid + "/" + queue + "/" + key;
  std::string why;
  auto request = ledger_sql::RequestOfRecord(queue, uid, key, rec, &why);
  if (!request) {
    // nothing the ledger could apply: answered as refused at once
    inflight_.erase(id);
    std::string req = schema::QueuePath(uid, queue) + "/" + key + "/";
    // Status and reason go out in one update, so a reader does not see a refusal without its
    // reason.
    ctx_->Ref("").UpdateChildren({{req + std::string(schema::req::kStatus), 0}, {req + "err", why}});
    ctx_->Log(queue + " " + id + " refused: " + why);
    ctx_->metrics().Refused(queue, why, ctx_->Now());
    return;
  }
  request->tid = ctx_->NewTid();
  request->room_started = room_started;
  auto self = shared_from_this();
  // The request is moved into the ledger call, while the projection needs its fields afterwards.
  ledger_sql::MoneyRequest copy = *request;
  // Taken after the room lookup, so the measured answer time leaves out those reads.
  int64_t seen = ctx_->Now();
  // The failure callback at the end just releases the id. The record gets no answer and stays open
  // for a later trigger or Rescan.
  ApplyInLedger(ctx_, std::move(*request), [self, id, queue, key, copy, stake_room, seen](const ledger_sql::Answer& a) {
    self->inflight_.erase(id);
    self->ctx_->metrics().Answered(queue, a.accepted, self->ctx_->Now(), seen, a.reason);
    self->ctx_->Ref("").UpdateChildren(ledger_sql::ProjectionUpdate(queue, key, copy, a, stake_room));
    if (a.accepted)
      self->ctx_->Log(queue + " " + id + " done, tid " + a.tid);
    else
      self->ctx_->Log(queue + " " + id + " refused: " + a.reason);
  }, [self, id] { self->inflight_.erase(id); });
}

void MoneyQueues::OnGmIdLinked(const std::string& tid, const Json& gm_id) {
  // A removed link arrives as null and ends here too.
  if (!gm_id.is_string() || !SafeKey(gm_id.get<std::string>()) || !SafeKey(tid)) return;
  std::string room = gm_id.get<std::string>();
  auto self = shared_from_this();
  // The trigger's path names the transaction but not its user, so the owner is read from the
  // record.
  ReadPaths(ctx_, {"wa_txn/" + tid + "/u_id"}, [self, tid, room](const PathValues& v) {
    if (!v[0].value.is_string()) return;
    std::string uid = v[0].value.get<std::string>();
    // This id comes out of the tree and is about to become part of a path, so it is checked like
    // those in the trigger's path.
    if (!SafeKey(uid)) return;
    RunUserTransaction(self->ctx_, uid, [tid, room](const Json& user) { return ledger::LinkStake(user, tid, room); });
  });
}

void MoneyQueues::OperatorCredit(const std::string& uid, int64_t chips, std::function<void(bool, const std::string&)> done) {
  if (!SafeKey(uid)) {
    ctx_->Log("operator credit refused: invalid user id");
    // Posted rather than called at once, so that done does not run inside the caller's own call.
    if (done) ctx_->Post([done] { done(false, "invalid user id"); });
    return;
  }
  ledger_sql::MoneyRequest r;
  r.op = ledger_sql::Op::kCredit;
  r.uid = uid;
  r.tid = ctx_->NewTid();
  // The key holds a fresh transaction id, so two calls with the same user and sum are two credits.
  // RecoverCredits can rebuild the key from that id.
  r.idem = "credit/" + r.tid;
  r.amount = chips;
  Credit(std::move(r), std::move(done));
}

void MoneyQueues::Credit(ledger_sql::MoneyRequest r, std::function<void(bool, const std::string&)> done) {
  auto self = shared_from_this();
  // Copied before r is moved away; the callback needs both.
  std::string uid = r.uid;
  int64_t chips = r.amount;
  ApplyInLedger(ctx_, std::move(r), [self, uid, chips, done](const ledger_sql::Answer& a) {
    if (!a.accepted) {
      self->ctx_->Log("operator credit to " + uid + " refused: " + a.reason);
      if (done) done(false, a.reason);
      return;
    }
    // The total is read after the commit, so it already includes this credit.
    self->ctx_->Ref("").UpdateChildren(CreditProjection(uid, a, LedgerCredited(self->ctx_, uid)));
    // the withdrawal count starts at 0, as the wallet makes it for a new user
    self->ctx_->Ref(schema::UserMember(uid, schema::user::kWithdrawals))
        .RunTransaction([](const Json& cur) -> std::optional<Json> {
          // A count that exists is left alone, so a later or repeated credit does not reset it to
          // 0.
          if (cur.is_null()) return Json(0);
          return std::nullopt;
        });
    self->ctx_->Log("operator credit of " + std::to_string(chips) + " to " + uid + ", tid " + a.tid);
    if (done) done(true, a.tid);
  });
}

void MoneyQueues::RecoverCredits() {
  if (!ctx_->ledger()) return;
  std::vector<ledger_sql::Answer> credits;
  try {
    credits = ctx_->ledger()->Accepted(ledger_sql::Op::kCredit);
  } catch (const std::exception& e) {
    ctx_->Log(std::string("operator credits not checked: ") + e.what());
    return;
  }
  auto self = shared_from_this();
  for (const auto& c : credits) {
    if (!SafeKey(c.tid) || !SafeKey(c.uid)) continue;
    // The record's user field serves as the mark that the credit reached the tree.
    ReadPaths(ctx_, {schema::TransactionPath(c.tid) + "/" + std::string(schema::txn::kUser)}, [self, c](const PathValues& v) {
      // A failed read says nothing about the record, so it is not taken as missing; that credit is
      // left for another run.
      if (v[0].failed || !v[0].value.is_null()) return;
      // sent again: the store answers from what it committed, in its order
      ledger_sql::MoneyRequest r;
      r.op = ledger_sql::Op::kCredit;
      r.uid = c.uid;
      r.tid = c.tid;
      // The same key as at first makes the store return the committed movement instead of
      // crediting again.
      r.idem = "credit/" + c.tid;
      r.amount = c.amount;
      // Keeps the credit's own time; left at 0, ApplyInLedger would fill in the present one.
      r.now_ms = c.t;
      self->ctx_->Log("operator credit " + c.tid + " to " + c.uid + " found in the ledger only; written to the tree");
      self->Credit(std::move(r), {});
    });
  }
}

// done runs once the records have been handed on, not once they are answered; requests may still
// be in flight then.
void MoneyQueues::Rescan(std::function<void(const std::string&, const std::string&, const Json&)> on_claim,
                         std::function<void()> done) {
  auto self = shared_from_this();
  ReadPaths(ctx_, {"cash_users"}, [self, on_claim, done](const PathValues& v) {
    const Json& users = v[0].value;
    // With no users in the tree, or a read that gave no object, the scan is skipped but done is
    // still called.
    if (users.is_object()) {
      for (auto u = users.begin(); u != users.end(); ++u) {
        const std::string& uid = u.key();
        if (!SafeKey(uid) || !u.value().is_object()) continue;
        FlushOutbox(self->ctx_, uid, u.value());
        for (const char* q : {"gm_rq", "ref_rq"}) {
          const Json& recs = Member(u.value(), q);
          if (!recs.is_object()) continue;
          // Answered records and those in flight need no filter here, as OnRequest drops them
          // itself.
          for (auto r = recs.begin(); r != recs.end(); ++r) self->OnRequest(q, uid, r.key(), r.value());
        }
        const Json& claims = Member(u.value(), "w_rq");
        if (claims.is_object() && on_claim) {
          // Claims go to outside code, so the answered ones, marked by s, are left out here.
          for (auto r = claims.begin(); r != claims.end(); ++r)
            if (r.value().is_object() && !r.value().contains("s")) on_claim(uid, r.key(), r.value());
        }
      }
    }
    if (done) done();
  });
}

}  // namespace kv::server
