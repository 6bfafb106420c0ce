// A started room: registering it under srv/rooms and taking its seats' stakes into play.
#include "server/rooms.h"

#include "platform/schema.h"
#include "server/ledger.h"
#include "server/reads.h"
#include "server/room_key.h"
#include "server/ledger_record.h"
#include "server/rooms_internal.h"
#include "server/table_terms.h"
#include "server/user_tx.h"
#include "spin/draw.h"

namespace kv::server {

using namespace rooms_internal;

namespace {

std::vector<std::string> PlayerIds(const Json& players) {
  std::vector<std::string> out;
  auto take = [&](const Json& p) {
    auto id = StringMember(p, "userId");
    if (id && SafeKey(*id) && out.size() < 4) out.push_back(*id);
  };
  if (players.is_array()) {
    for (const auto& p : players) take(p);
  } else if (players.is_object()) {
    for (int i = 0; i < 4; ++i) take(Member(players, std::to_string(i)));
  }
  return out;
}

// "cash_pb/<pool>/<fee>/room/<id>" -> fee; 0 for anything else.
int64_t FeeOfPath(const std::string& path) {
  std::vector<std::string> segs;
  std::string cur;
  for (char c : path + "/") {
    if (c == '/') {
      segs.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (segs.size() != 5 || segs[0] != "cash_pb" || segs[3] != "room") return 0;
  int64_t fee = 0;
  if (segs[2].empty() || segs[2].size() > 9) return 0;
  for (char c : segs[2]) {
    if (c < '0' || c > '9') return 0;
    fee = fee * 10 + (c - '0');
  }
  return fee;
}

}  // namespace

void Rooms::OnStarted(const std::string& path, const Json& after) {
  auto place = ParseRoomPath(path);
  if (after != Json(true) || !place) return;
  if (rooms_.count(path) || starting_.count(path) || loading_.count(path)) return;
  starting_.insert(path);
  auto self = shared_from_this();
  // Registered already, under its key or (by an earlier instance) under its bare id: a
  // record under that id counts only when it is this room's.
  std::vector<std::string> paths{"srv/rooms/" + RoomKey(*place) + "/p", "srv/rooms/" + place->id + "/p", path, "turnT",
                                 "showWt"};
  ReadPaths(ctx_, paths, [self, path](const PathValues& v) {
    if (!v[0].value.is_null() || v[1].value == Json(path)) {  // follow the registered room
      self->StartSettled(path);
      self->WithRoom(path, [](Room*) {});
      return;
    }
    self->InitRoom(path, v[2].value, v[3].value, v[4].value);
  });
}

void Rooms::InitRoom(const std::string& path, const Json& node, const Json& conf_turn, const Json& conf_wait) {
  auto ids = PlayerIds(Member(node, "players"));
  if (ids.size() < 2) {
    StartSettled(path);
    ctx_->Log("room " + path + " started with fewer than two players; not followed");
    return;
  }
  auto place = ParseRoomPath(path);
  Room r;
  r.rid = place->id;
  r.path = path;
  r.key = RoomKey(*place);
  r.fee = FeeOfPath(path);
  // A table (a private room the server set terms for) plays for its own stake and count.
  if (auto terms = TableTermsOf(node)) {
    if (terms->game == 1) {  // a Flappy duel: server/flappy_results.h follows it
      starting_.erase(path);
      return;
    }
    r.fee = terms->stake;
    r.tokens_to_win = terms->tokens_to_win;
  }
  r.seats = static_cast<int>(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) r.uids[i] = ids[i];
  r.started_ms = ctx_->Now();
  auto t = AsInt(conf_turn);
  r.turn_limit_s = (t && *t > 0 && *t < 3600) ? static_cast<int>(*t + 3) : ctx_->settings().TurnLimitSeconds();
  r.wait_presence = !conf_wait.is_boolean() || conf_wait.get<bool>();
  Json rec = {{"p", path}, {"f", r.fee}, {"n", r.seats}, {"u", ids}, {"ts", r.started_ms},
              {"tl", r.turn_limit_s}, {"wp", r.wait_presence}, {"st", RoomStatusText(r.status)},
              {"tw", r.tokens_to_win}};
  r.dice_seed = spin::NewSeed();
  if (!r.dice_seed.empty()) rec["ds"] = r.dice_seed;
  auto self = shared_from_this();
  ctx_->Ref("srv/rooms/" + r.key)
      .RunTransaction(
          [rec](const Json& cur) -> std::optional<Json> {
            if (!cur.is_null()) return std::nullopt;
            return rec;
          },
          [self, path, r](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot&) {
            self->ctx_->Post([self, path, r, e, committed] {
              if (!committed) {
                self->StartSettled(path);
                if (e.code != kv::db::Error::kAborted) self->ctx_->Log("room " + path + " not registered: " + e.message);
                self->WithRoom(path, [](Room*) {});  // another run registered it: load that
                return;
              }
              if (self->ctx_->CountCommit()) {
                self->starting_.erase(path);
                return;  // stopped before dice and seals
              }
              Room& room = self->rooms_[path] = r;
              self->ctx_->Log("room " + path + " started with " + std::to_string(room.seats) + " seats, stake " +
                              std::to_string(room.fee));
              // The commitment goes first: on this connection it lands before any face.
              if (!room.dice_seed.empty())
                self->ctx_->Ref(path + "/" + std::string(schema::room::kDiceCommitment)).SetValue(spin::Commitment(room.dice_seed));
              self->EnsureDice(room);
              self->SealStakes(room);
              self->StartSettled(path);
            });
          });
}

void Rooms::SealStakes(Room& r) {
  auto self = shared_from_this();
  std::string rid = r.rid, path = r.path, room_key = r.key;
  // Only a room whose path names its stake takes stakes in: a private room's seats pay
  // through the table-entry requests, and a gm_id link alone (any user may point one at
  // any room id) must not pull a stake into a room of someone else's making.
  if (r.fee <= 0) {
    ctx_->Log("room " + path + " names no stake; no stakes are taken into it");
    return;
  }
  for (int i = 0; i < r.seats; ++i) {
    std::string uid = r.uids[static_cast<size_t>(i)];
    int64_t fee = r.fee;
    // What happens once the stake is in play in the ledger (or could not be).
    auto after = [self, path, uid, i](bool committed, const ledger::Outcome& o) {
      auto it = self->rooms_.find(path);
      if (committed) {
        self->ctx_->Log("stake " + o.stake_tid + " of " + uid + " in play in room " + path);
        int64_t a = IntMember(Member(Member(Member(o.node, "sv"), "stk"), o.stake_tid), "a").value_or(0);
        if (it != self->rooms_.end() && a != it->second.fee) {
          self->ctx_->Log("stake " + o.stake_tid + " of " + uid + " is " + std::to_string(a) +
                          ", the room's stake is " + std::to_string(it->second.fee));
        }
        // sealed after the room was called off (and possibly after its refunds ran)
        if (it != self->rooms_.end() && it->second.status == RoomStatus::kCalledOff) self->RefundRoom(path);
      } else if (o.refusal != ledger::LedgerRefusal::kStakeAlreadyInPlay) {
        // A seat without a stake would play for the others' stakes while risking
        // none of its own: the match is called off and every stake goes back.
        self->ctx_->Log("seat " + std::string(kColours[i]) + " (" + uid + ") of room " + path +
                        " has no stake: " + o.reason);
        if (it != self->rooms_.end()) self->Cancel(it->second, "seat " + std::string(kColours[i]) + " has no stake");
      }
    };
    // The stake is chosen from the seat's stakes in the tree, taken into the room's pot
    // in the ledger, then marked in play in the tree.
    ReadPaths(ctx_, {"cash_users/" + uid + "/sv/stk"}, [self, uid, rid, room_key, fee, after](const PathValues& v) {
      if (v[0].failed) return after(false, ledger::Decline(ledger::LedgerRefusal::kNoHeldStake, "stakes unreadable"));
      Json user = {{"sv", {{"stk", v[0].value}}}};
      std::string in_play = ledger::FindStakeInPlay(user, room_key);
      // a stake the tree shows in play already was sealed in the ledger first
      if (!in_play.empty())
        return after(false, ledger::Decline(ledger::LedgerRefusal::kStakeAlreadyInPlay, "already in play"));
      std::string tid = ledger::FindStakeForRoom(user, rid, fee);
      if (tid.empty())
        return after(false, ledger::Decline(ledger::LedgerRefusal::kNoHeldStake, "no held stake of " + std::to_string(fee)));
      ledger_sql::MoneyRequest r;
      r.op = ledger_sql::Op::kSeal;
      r.uid = uid;
      r.idem = "seal/" + room_key + "/" + uid;
      r.tid = self->ctx_->NewTid();
      r.stake = tid;
      r.room_key = room_key;
      r.room_id = rid;
      ApplyInLedger(self->ctx_, std::move(r), [self, uid, rid, room_key, after](const ledger_sql::Answer& a) {
        if (!a.accepted) return after(false, ledger::Decline(a.refusal, a.reason));
        std::string sealed = a.stake;  // a repeated seal: the stake the first one took
        RunUserTransaction(
            self->ctx_, uid,
            [sealed, rid, room_key](const Json& user) { return ledger::SealStake(user, sealed, rid, room_key); },
            [self, uid, sealed, after](bool committed, const ledger::Outcome& o) {
              if (!committed && o.refusal != ledger::LedgerRefusal::kNone)
                self->ctx_->Log("stake " + sealed + " of " + uid + " in play in the ledger, not in the tree: " + o.reason);
              after(committed, o);
            });
      });
    });
  }
}

void Rooms::StartSettled(const std::string& path) {
  starting_.erase(path);
  // What arrived for the room while it was being registered (a presence mark, a roll over
  // the network) waited for it: it goes to the room now, or to the room's load.
  auto it = loading_.find(path);
  if (it == loading_.end() || it->second.empty()) return;
  auto room = rooms_.find(path);
  if (room == rooms_.end()) {
    LoadRoom(path);
    return;
  }
  auto waiting = std::move(it->second);
  loading_.erase(it);
  for (auto& fn : waiting) fn(&rooms_[path]);
}

}  // namespace kv::server
