// The Rooms unit's wiring: the triggers on the room records, the room registry (a room
// not followed yet is loaded on first use) and the periodic clock.
#include "server/rooms.h"

#include "match/core/ludo_records.h"
#include "server/rooms_internal.h"

namespace kv::server {

using namespace rooms_internal;

Rooms::Rooms(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) {}

const Rooms::Room* Rooms::Find(const std::string& path) const {
  auto it = rooms_.find(path);
  return it == rooms_.end() ? nullptr : &it->second;
}

namespace {

// The room node's path of a change below a room prefix: the prefix with its wildcards
// replaced by the keys the change matched.
std::string RoomPathOf(const std::string& prefix, const kv::db::Change& c) {
  // With prefix "pvt/rooms/{rid}" and rid matched as "r7", the result is "pvt/rooms/r7". A prefix
  // must close each '{', and each wildcard name must be among the change's params, since at()
  // throws on a missing one.
  std::string out;
  size_t i = 0;
  while (i < prefix.size()) {
    if (prefix[i] == '{') {
      size_t end = prefix.find('}', i);
      out += c.params.at(prefix.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out += prefix[i++];
    }
  }
  return out;
}

}  // namespace

// The handlers hold a shared_ptr to this object, so one must already own it when Start runs; the
// constructor cannot call this.
void Rooms::Start() {
  RegisterPrefix("cash_pb/{pool}/{fee}/room/{rid}");
  RegisterPrefix("pvt/rooms/{rid}");
  auto self = shared_from_this();
  ctx_->OnWrite("cash_users/{uid}/w_rq/{key}", [self](const kv::db::Change& c) {
    self->OnClaim(c.params.at("uid"), c.params.at("key"), c.after);
  });
}

void Rooms::RegisterPrefix(const std::string& prefix) {
  auto self = shared_from_this();
  ctx_->OnWrite(prefix + "/game_started", [self, prefix](const kv::db::Change& c) {
    self->OnStarted(RoomPathOf(prefix, c), c.after);
  });
  ctx_->OnWrite(prefix + "/game_play/{seat}/all/{n}", [self, prefix](const kv::db::Change& c) {
    int seat = SeatOfCode(c.params.at("seat"));
    auto n = CounterKey(c.params.at("n"));
    if (seat < 0 || !n || c.after.is_null()) return;
    Json face = c.after;
    self->WithRoom(RoomPathOf(prefix, c), [self, seat, n, face](Room* r) {
      if (r) self->OnRoll(*r, seat, *n, face, false);
    });
  });
  ctx_->OnWrite(prefix + "/game_play/{seat}/dRl", [self, prefix](const kv::db::Change& c) {
    int seat = SeatOfCode(c.params.at("seat"));
    if (seat < 0 || c.after.is_null()) return;
    // read exactly as the phones read it
    auto rolls = ludo::ParseRecordMap(c.after.dump());
    if (!rolls) return;
    // The parsed map is copied into the call because a room still loading runs it after this
    // handler has returned. Each write hands over the whole map, so rolls seen earlier come to
    // OnRoll again.
    self->WithRoom(RoomPathOf(prefix, c), [self, seat, rolls = *rolls](Room* r) {
      if (!r) return;
      for (const auto& [n, face] : rolls) self->OnRoll(*r, seat, n, Json(face), true);
    });
  });
  ctx_->OnWrite(prefix + "/game_play/{seat}/mvt", [self, prefix](const kv::db::Change& c) {
    int seat = SeatOfCode(c.params.at("seat"));
    if (seat < 0 || c.after.is_null()) return;
    Json mvt = c.after;
    self->WithRoom(RoomPathOf(prefix, c), [self, seat, mvt](Room* r) {
      if (r) self->OnMoves(*r, seat, mvt);
    });
  });
  ctx_->OnWrite(prefix + "/game_play/lv/{key}", [self, prefix](const kv::db::Change& c) {
    if (!c.before.is_null() || !c.after.is_string()) return;
    int seat = SeatOfColour(c.after.get<std::string>());
    if (seat < 0) {
      self->ctx_->Log("leave record with no seat colour ignored in room " + RoomPathOf(prefix, c));
      return;
    }
    self->WithRoom(RoomPathOf(prefix, c), [self, seat](Room* r) {
      if (r) self->Depart(*r, seat, "left the match");
    });
  });
  ctx_->OnWrite(prefix + "/game_play/lps/{key}", [self, prefix](const kv::db::Change& c) {
    if (!c.before.is_null() || c.after.is_null()) return;
    self->WithRoom(RoomPathOf(prefix, c), [self](Room* r) {
      if (r) self->OnLapse(*r);
    });
  });
  ctx_->OnWrite(prefix + "/game_play/j/{colour}", [self, prefix](const kv::db::Change& c) {
    std::string colour = c.params.at("colour");
    if (SeatOfColour(colour) < 0 || c.after.is_null()) return;
    self->WithRoom(RoomPathOf(prefix, c), [self, colour](Room* r) {
      // A colour whose seat is beyond this table's count is dropped, so it cannot complete
      // presence in a two-seat room. The set absorbs repeated marks, and presence_ms is set once,
      // when the last seat arrives.
      if (!r || SeatOfColour(colour) >= r->seats) return;
      r->presence.insert(colour);
      if (r->presence_ms == 0 && static_cast<int>(r->presence.size()) >= r->seats) {
        r->presence_ms = self->ctx_->Now();
        self->ctx_->Ref("srv/rooms/" + r->key + "/ps").SetValue(r->presence_ms);
      }
    });
  });
}

// fn runs at once, inside this call, when the room is in memory; otherwise it is queued and runs
// later, so callers capture what they need by value.
void Rooms::WithRoom(const std::string& path, RoomFn fn) {
  auto it = rooms_.find(path);
  if (it != rooms_.end()) {
    fn(&it->second);
    return;
  }
  // Calls for one path share a queue and only the first starts a load: three changes arriving
  // while a room loads cause one LoadRoom.
  auto& q = loading_[path];
  q.push_back(std::move(fn));
  // A room being registered: its calls wait for the registration (StartSettled).
  if (q.size() == 1 && !starting_.count(path)) LoadRoom(path);
}

void Rooms::Tick() {
  int64_t now = ctx_->Now();
  const auto& s = ctx_->settings();
  // The pass walks a copy of the paths and looks each one up again, so a room erased by an earlier
  // step is skipped instead of breaking the iteration.
  std::vector<std::string> paths;
  for (auto& [path, r] : rooms_) paths.push_back(path);
  for (const auto& path : paths) {
    auto it = rooms_.find(path);
    if (it == rooms_.end()) continue;
    Room& r = it->second;
    if (r.status == RoomStatus::kWon && !r.pay_done && !r.paying && !r.pay_tid.empty() && r.pay_retry_at > 0 && now >= r.pay_retry_at)
      PayWinner(path, r.pay_uid, r.pay_key, r.pay_tid);
    if (r.status != RoomStatus::kActive) continue;
    // An armed check fires once. It counts only if nothing was written since it was armed and the
    // replay still awaits the same seat; a late roll moves LastActivity and voids it.
    if (r.lapse_armed && now >= r.lapse_at) {
      r.lapse_armed = false;
      if (LastActivity(r) == r.lapse_activity) {
        auto rep = Replay(r);
        if (!rep.decided && !rep.issue && ludo::IsSeatColour(rep.awaiting) && ludo::Index(rep.awaiting) == r.lapse_seat)
          Depart(r, r.lapse_seat, "turn time ran out");
      }
      if (r.status != RoomStatus::kActive) continue;
    }
    if (r.wait_presence && r.presence_ms == 0 && now - r.started_ms > int64_t{s.presence_limit_s} * 1000) {
      Cancel(r, "seats never all marked presence");
      continue;
    }
    // Forfeits are listed before a winner is looked for, because they change who is left, and they
    // may close the room themselves, hence the second status test.
    if (now - LastActivity(r) > int64_t{s.match_idle_limit_s} * 1000 && !r.settling) {
      ListForfeits(r);
      if (r.status != RoomStatus::kActive) continue;
      std::string why;
      int winner = DecideWinner(r, &why);
      if (winner >= 0) {
        ctx_->Log("room " + path + " idle with a decided winner; paying " + kColours[winner] + " unclaimed");
        Settle(r, r.uids[static_cast<size_t>(winner)], "");
      } else {
        Cancel(r, "match idle");
      }
    }
  }
  // next_sweep_ms_ starts at 0, so the first Tick sweeps. The next time is counted from now, so a
  // long pause is followed by one sweep, not several to catch up.
  if (now >= next_sweep_ms_) {
    next_sweep_ms_ = now + static_cast<int64_t>(s.sweep_interval_s * 1000);
    SweepStakes();
  }
  if (now >= next_cleanup_ms_) {
    next_cleanup_ms_ = now + static_cast<int64_t>(s.cleanup_interval_s * 1000);
    Cleanup();
  }
}

}  // namespace kv::server
