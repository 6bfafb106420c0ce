/*
 * Follows started matches from the game_started flag to a payout or a refund. Database triggers
 * pass their records through WithRoom, which loads a room from srv/rooms when memory lacks it, and
 * the first record of each roll and move is kept so that a replay can name the winner. A room's
 * state goes from "a" to either "w" (pot won) or "c" (called off), and a transaction on srv/rooms
 * decides which. Chips then move in separate transactions per user that look up the stake again
 * each time, so a retry or a restart can finish what was begun. Tick drives the timeouts, retries
 * and sweeps.
 */
#include "server/rooms.h"

#include <atomic>

#include "match/core/ludo_records.h"
#include "server/dice.h"
#include "server/ledger.h"
#include "server/user_tx.h"

namespace kv::server {

namespace {

namespace ludo = kv::ludo;

// The index is the seat number. Codes name a seat's node under game_play and in the archive,
// colours name it in leave and presence records. Both tables must keep the same order, which must
// also match ludo::Index and ludo::ColourAt, since seats are converted by number.
const char* const kCodes[] = {"R", "G", "Y", "B"};
const char* const kColours[] = {"RED", "GREEN", "YELLOW", "BLUE"};

// Returns -1 for a name that is no seat. The triggers test for this before the number is used as
// an array index, because the {seat} wildcard can match other children of game_play.
int SeatOfCode(const std::string& s) {
  for (int i = 0; i < 4; ++i)
    if (s == kCodes[i]) return i;
  return -1;
}
int SeatOfColour(const std::string& s) {
  for (int i = 0; i < 4; ++i)
    if (s == kColours[i]) return i;
  return -1;
}
// Tells which of the room's two dice lists a seat draws from: seat 0 has list 0 to itself, seats
// 1, 2 and 3 share list 1.
int FlagOf(int seat) { return seat == 0 ? 0 : 1; }

// Accepts the players as a list or as an object keyed 0 to 3 and takes at most four usable ids.
// The position in the result becomes the seat number. An entry without a usable id is skipped and
// leaves no gap.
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
  // The added slash closes the last segment, so the loop needs no extra step after it.
  // "cash_pb/x/50/room/y" splits into five segments and gives 50; "pvt/rooms/y" has three and
  // gives 0.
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
  // Nine digits at most keep the fee below one billion, so neither the fee nor a pot of four seats
  // can overflow.
  if (segs[2].empty() || segs[2].size() > 9) return 0;
  for (char c : segs[2]) {
    if (c < '0' || c > '9') return 0;
    fee = fee * 10 + (c - '0');
  }
  return fee;
}

// Accepts digits only and at most seven of them, so the largest result is 9999999 and the int
// cannot overflow. Zero, signs and other text give nothing, which keeps a member such as "-1" out
// of the roll and move maps.
std::optional<int> CounterKey(const std::string& k) {
  if (k.empty() || k.size() > 7) return std::nullopt;
  int n = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return std::nullopt;
  return n;
}

// A token number of a move record as the phones read it: a whole number within the
// int range. Anything larger is dropped by the phones, so the server drops it too
// rather than let it wrap into a token number the phones never saw.
std::optional<int> TokenNumber(const Json& v) {
  auto t = AsInt(v);
  if (!t || *t < INT32_MIN || *t > INT32_MAX) return std::nullopt;
  return static_cast<int>(*t);
}

// Every member of a record map (object or list form) with a counter key >= 1.
std::map<int, Json> CounterMembers(const Json& v) {
  std::map<int, Json> out;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto n = CounterKey(it.key())) out[*n] = it.value();
  } else if (v.is_array()) {
    // In list form the index is the counter. Starting at 1 matches the lower bound of CounterKey,
    // and null entries are gaps in the numbering.
    for (size_t i = 1; i < v.size(); ++i)
      if (!v[i].is_null()) out[static_cast<int>(i)] = v[i];
  }
  return out;
}

}  // namespace

Rooms::Rooms(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) {}

// Looks in memory only. Null means the room is not loaded, even if srv/rooms has a record of it;
// WithRoom is the call that loads one.
const Rooms::Room* Rooms::Find(const std::string& rid) const {
  auto it = rooms_.find(rid);
  return it == rooms_.end() ? nullptr : &it->second;
}

// Registers the same match triggers for both kinds of room path. The object must already be owned
// by a shared_ptr when this runs, because the handlers keep it alive through shared_from_this.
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
  ctx_->OnWrite(prefix + "/game_started", [self](const kv::db::Change& c) {
    // The changed path ends in the flag itself. Cutting that suffix leaves the path of the room,
    // which is stored with the room and later used to reach its dice and game_play nodes.
    std::string path = c.path.substr(0, c.path.size() - std::string("/game_started").size());
    self->OnStarted(path, c.params.at("rid"), c.after);
  });
  // Rolls from all/<n> are passed on with seen_by_phones false: OnRoll checks them for a bad face
  // or a rewrite but does not add them to the replay.
  ctx_->OnWrite(prefix + "/game_play/{seat}/all/{n}", [self](const kv::db::Change& c) {
    int seat = SeatOfCode(c.params.at("seat"));
    auto n = CounterKey(c.params.at("n"));
    if (seat < 0 || !n || c.after.is_null()) return;
    Json face = c.after;
    self->WithRoom(c.params.at("rid"), [self, seat, n, face](Room* r) {
      if (r) self->OnRoll(*r, seat, *n, face, false);
    });
  });
  // dRl holds the seat's rolls as one map, so a write can bring earlier rolls along again. OnRoll
  // drops the ones it already has.
  ctx_->OnWrite(prefix + "/game_play/{seat}/dRl", [self](const kv::db::Change& c) {
    int seat = SeatOfCode(c.params.at("seat"));
    if (seat < 0 || c.after.is_null()) return;
    // read exactly as the phones read it
    auto rolls = ludo::ParseRecordMap(c.after.dump());
    if (!rolls) return;
    // The parsed rolls are copied into the callback because it may run later, once the room has
    // been loaded.
    self->WithRoom(c.params.at("rid"), [self, seat, rolls = *rolls](Room* r) {
      if (!r) return;
      for (const auto& [n, face] : rolls) self->OnRoll(*r, seat, n, Json(face), true);
    });
  });
  ctx_->OnWrite(prefix + "/game_play/{seat}/mvt", [self](const kv::db::Change& c) {
    int seat = SeatOfCode(c.params.at("seat"));
    if (seat < 0 || c.after.is_null()) return;
    Json mvt = c.after;
    self->WithRoom(c.params.at("rid"), [self, seat, mvt](Room* r) {
      if (r) self->OnMoves(*r, seat, mvt);
    });
  });
  ctx_->OnWrite(prefix + "/game_play/lv/{key}", [self](const kv::db::Change& c) {
    // Only a newly created record counts as leaving; a rewrite or a deletion is passed over. The
    // colour is taken from the value, not from the key.
    if (!c.before.is_null() || !c.after.is_string()) return;
    int seat = SeatOfColour(c.after.get<std::string>());
    if (seat < 0) {
      self->ctx_->Log("leave record with no seat colour ignored in room " + c.params.at("rid"));
      return;
    }
    self->WithRoom(c.params.at("rid"), [self, seat](Room* r) {
      if (r) self->Depart(*r, seat, "left the match");
    });
  });
  // A lapse report is only a hint. Its content is not used, and OnLapse finds out from the replay
  // which seat is to play.
  ctx_->OnWrite(prefix + "/game_play/lps/{key}", [self](const kv::db::Change& c) {
    if (!c.before.is_null() || c.after.is_null()) return;
    self->WithRoom(c.params.at("rid"), [self](Room* r) {
      if (r) self->OnLapse(*r);
    });
  });
  ctx_->OnWrite(prefix + "/game_play/j/{colour}", [self](const kv::db::Change& c) {
    std::string colour = c.params.at("colour");
    if (SeatOfColour(colour) < 0 || c.after.is_null()) return;
    self->WithRoom(c.params.at("rid"), [self, colour](Room* r) {
      if (!r || SeatOfColour(colour) >= r->seats) return;
      // The set absorbs repeats, and the time is stamped once, when the last missing seat appears:
      // in a room of three, the third distinct colour sets it. After that Tick no longer applies
      // the presence limit, and the stamp counts as activity.
      r->presence.insert(colour);
      if (r->presence_ms == 0 && static_cast<int>(r->presence.size()) >= r->seats) {
        r->presence_ms = self->ctx_->Now();
        self->ctx_->Ref("srv/rooms/" + r->rid + "/ps").SetValue(r->presence_ms);
      }
    });
  });
}

// ---------------------------------------------------------------- start and load

void Rooms::OnStarted(const std::string& path, const std::string& rid, const Json& after) {
  if (after != Json(true) || !SafeKey(rid)) return;
  // A repeated trigger stops here, also while the room is still being started or loaded, so that
  // two starts of the same room do not run side by side.
  if (rooms_.count(rid) || starting_.count(rid) || loading_.count(rid)) return;
  starting_.insert(rid);
  auto self = shared_from_this();
  ctx_->Ref("srv/rooms/" + rid + "/p").GetValue([self, path, rid](const kv::db::Error& e, const kv::db::DataSnapshot& known) {
    // A stored path means an earlier run has registered the room. It is then loaded with its
    // state, dice and archive instead of being started afresh.
    if (!e && known.Exists()) {
      self->ctx_->Post([self, rid] {
        self->starting_.erase(rid);
        self->WithRoom(rid, [](Room*) {});
      });
      return;
    }
    self->ctx_->Ref(path).GetValue([self, path, rid](const kv::db::Error& e1, const kv::db::DataSnapshot& node) {
      Json room = e1 ? Json() : node.Value();
      self->ctx_->Ref("turnT").GetValue([self, path, rid, room](const kv::db::Error& e2, const kv::db::DataSnapshot& t) {
        Json turn = e2 ? Json() : t.Value();
        self->ctx_->Ref("showWt").GetValue([self, path, rid, room, turn](const kv::db::Error& e3, const kv::db::DataSnapshot& w) {
          Json wait = e3 ? Json() : w.Value();
          self->ctx_->Post([self, path, rid, room, turn, wait] { self->InitRoom(path, rid, room, turn, wait); });
        });
      });
    });
  });
}

void Rooms::InitRoom(const std::string& path, const std::string& rid, const Json& node, const Json& conf_turn,
                     const Json& conf_wait) {
  auto ids = PlayerIds(Member(node, "players"));
  // A failed read of the room node arrives as null and ends here too. Nothing has been stored at
  // this point, so a later trigger or Rescan can start the room again.
  if (ids.size() < 2) {
    starting_.erase(rid);
    ctx_->Log("room " + rid + " started with fewer than two players; not followed");
    return;
  }
  Room r;
  r.rid = rid;
  r.path = path;
  r.fee = FeeOfPath(path);
  r.seats = static_cast<int>(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) r.uids[i] = ids[i];
  r.started_ms = ctx_->Now();
  auto t = AsInt(conf_turn);
  // A configured turn time from 1 to 3599 seconds gets three seconds on top, so 20 becomes 23. A
  // missing, failed or out-of-range value falls back on the settings.
  r.turn_limit_s = (t && *t > 0 && *t < 3600) ? static_cast<int>(*t + 3) : ctx_->settings().TurnLimitSeconds();
  // Presence is waited for unless the setting is exactly false, so a missing value or a failed
  // read means waiting.
  r.wait_presence = !conf_wait.is_boolean() || conf_wait.get<bool>();
  // Loaded() reads these same keys back after a restart, so a key renamed here must be renamed
  // there as well.
  Json rec = {{"p", path}, {"f", r.fee}, {"n", r.seats}, {"u", ids}, {"ts", r.started_ms},
              {"tl", r.turn_limit_s}, {"wp", r.wait_presence}, {"st", "a"}};
  auto self = shared_from_this();
  ctx_->Ref("srv/rooms/" + rid)
      .RunTransaction(
          [rec](const Json& cur) -> std::optional<Json> {
            // Registers only where nothing is stored. If two runs start the same room, one commits
            // and the other aborts and loads the stored record instead.
            if (!cur.is_null()) return std::nullopt;
            return rec;
          },
          [self, rid, r](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot&) {
            self->ctx_->Post([self, rid, r, e, committed] {
              self->starting_.erase(rid);
              if (!committed) {
                if (e.code != kv::db::Error::kAborted) self->ctx_->Log("room " + rid + " not registered: " + e.message);
                self->WithRoom(rid, [](Room*) {});  // another run registered it: load that
                return;
              }
              // A true result leaves the room registered but without dice or sealed stakes.
              // Loaded() does both for a room stored in state "a", so the next run completes the
              // start.
              if (self->ctx_->CountCommit()) return;  // stopped before dice and seals
              // The room must be in the map before dice and stakes are begun, because their
              // callbacks find it again by its id.
              Room& room = self->rooms_[rid] = r;
              self->ctx_->Log("room " + rid + " started with " + std::to_string(room.seats) + " seats, stake " +
                              std::to_string(room.fee));
              self->EnsureDice(room);
              self->SealStakes(room);
            });
          });
}

// Puts one held stake per seat in play for this room, each in a transaction on that user's node.
// It may be called again for a room already started, as Loaded() does.
void Rooms::SealStakes(Room& r) {
  auto self = shared_from_this();
  std::string rid = r.rid;
  // Only a room whose path names its stake takes stakes in: a private room's seats pay
  // through the table-entry requests, and a gm_id link alone (any user may point one at
  // any room id) must not pull a stake into a room of someone else's making.
  if (r.fee <= 0) {
    ctx_->Log("room " + rid + " names no stake; no stakes are taken into it");
    return;
  }
  for (int i = 0; i < r.seats; ++i) {
    std::string uid = r.uids[static_cast<size_t>(i)];
    int64_t fee = r.fee;
    RunUserTransaction(
        self->ctx_, uid,
        [rid, fee](const Json& user) {
          // This check must come first. On a second run the seat's stake is no longer held, so the
          // search below could take another stake or find none and have the match called off.
          if (!ledger::FindStakeInPlay(user, rid).empty()) {
            ledger::Outcome o;
            o.reason = "already in play";
            return o;
          }
          std::string tid = ledger::FindStakeForRoom(user, rid, fee);
          if (tid.empty()) {
            ledger::Outcome o;
            o.reason = "no held stake of " + std::to_string(fee);
            return o;
          }
          return ledger::SealStake(user, tid, rid);
        },
        [self, rid, uid, i](bool committed, const ledger::Outcome& o) {
          // The room is looked up again because the transaction ends later and Cleanup may have
          // erased the room by then.
          auto it = self->rooms_.find(rid);
          if (committed) {
            self->ctx_->Log("stake " + o.stake_tid + " of " + uid + " in play in room " + rid);
            int64_t a = IntMember(Member(Member(Member(o.node, "sv"), "stk"), o.stake_tid), "a").value_or(0);
            // A stake of a different size is only reported here. PayWinner adds up the amounts of
            // the stakes themselves, not the fee times the seats.
            if (it != self->rooms_.end() && a != it->second.fee) {
              self->ctx_->Log("stake " + o.stake_tid + " of " + uid + " is " + std::to_string(a) +
                              ", the room's stake is " + std::to_string(it->second.fee));
            }
            // sealed after the room was called off (and possibly after its refunds ran)
            if (it != self->rooms_.end() && it->second.status == "c") self->RefundRoom(rid);
          } else if (o.reason != "already in play") {
            // A seat without a stake would play for the others' stakes while risking
            // none of its own: the match is called off and every stake goes back.
            self->ctx_->Log("seat " + std::string(kColours[i]) + " (" + uid + ") of room " + rid +
                            " has no stake: " + o.reason);
            // Several seats may turn out to have no stake. Cancel acts on the first and returns at
            // once for the others, since the state is no longer "a".
            if (it != self->rooms_.end()) self->Cancel(it->second, "seat " + std::string(kColours[i]) + " has no stake");
          }
        });
  }
}

// Runs fn at once when the room is in memory, otherwise queues it until the load has ended, so
// callers must work with both orders. fn receives null when the room is unknown and has to test
// for it. Queued calls run in the order they came.
void Rooms::WithRoom(const std::string& rid, RoomFn fn) {
  auto it = rooms_.find(rid);
  if (it != rooms_.end()) {
    fn(&it->second);
    return;
  }
  auto& q = loading_[rid];
  q.push_back(std::move(fn));
  // Only the first waiter starts a load; later ones join the queue and share its result.
  if (q.size() == 1) LoadRoom(rid);
}

void Rooms::LoadRoom(const std::string& rid) {
  auto self = shared_from_this();
  if (!SafeKey(rid)) {
    // An id that is no usable key must not be built into a path. The empty result still goes
    // through Loaded(), which answers the waiters with null and removes the queue.
    ctx_->Post([self, rid] { self->Loaded(rid, Json(), Json(), Json()); });
    return;
  }
  // srv/rooms has to be read first, because the path of the room node is taken from it. The
  // archive and the room node follow.
  ctx_->Ref("srv/rooms/" + rid).GetValue([self, rid](const kv::db::Error& e, const kv::db::DataSnapshot& s) {
    Json srv = e ? Json() : s.Value();
    auto path = StringMember(srv, "p");
    if (!path) {
      self->ctx_->Post([self, rid] { self->Loaded(rid, Json(), Json(), Json()); });
      return;
    }
    self->ctx_->Ref("srv/arch/" + rid).GetValue([self, rid, srv, p = *path](const kv::db::Error& e2, const kv::db::DataSnapshot& a) {
      Json arch = e2 ? Json() : a.Value();
      self->ctx_->Ref(p).GetValue([self, rid, srv, arch](const kv::db::Error& e3, const kv::db::DataSnapshot& n) {
        Json node = e3 ? Json() : n.Value();
        self->ctx_->Post([self, rid, srv, arch, node] { self->Loaded(rid, srv, arch, node); });
      });
    });
  });
}

// Rebuilds a room from the server's record, the archive of rolls and moves, and the room node with
// the dice and the phones' records. The queue is moved out before anything else runs, so a waiter
// that asks for the same room again cannot change the list being walked.
void Rooms::Loaded(const std::string& rid, const Json& srv, const Json& arch, const Json& node) {
  auto waiting = std::move(loading_[rid]);
  loading_.erase(rid);
  // The start path may have put the room in the map while the load was under way. That copy is in
  // use already and is kept; the loaded data is dropped.
  if (!srv.is_object() || rooms_.count(rid)) {
    Room* existing = rooms_.count(rid) ? &rooms_[rid] : nullptr;
    for (auto& fn : waiting) fn(existing);
    return;
  }
  Room r;
  r.rid = rid;
  r.path = StringMember(srv, "p").value_or("");
  r.fee = IntMember(srv, "f").value_or(0);
  const Json& u = Member(srv, "u");
  if (u.is_array())
    for (size_t i = 0; i < u.size() && i < 4; ++i) r.uids[i] = u[i].is_string() ? u[i].get<std::string>() : "";
  // Held to the range 0 to 4, because the seat count bounds the loops over the arrays per seat.
  r.seats = static_cast<int>(std::min<int64_t>(4, std::max<int64_t>(0, IntMember(srv, "n").value_or(0))));
  r.started_ms = IntMember(srv, "ts").value_or(ctx_->Now());
  r.presence_ms = IntMember(srv, "ps").value_or(0);
  r.turn_limit_s = static_cast<int>(IntMember(srv, "tl").value_or(25));
  r.wait_presence = Member(srv, "wp") != Json(false);
  r.status = StringMember(srv, "st").value_or("a");
  // issued dice
  for (int f = 0; f < 2; ++f) {
    // Both results are needed: Replay works on the faces, and EnsureDice uses the length as the
    // key of the next chunk.
    auto len = dice::ListLength(Member(Member(node, "dm"), std::to_string(f)), &r.dice[static_cast<size_t>(f)]);
    if (!len) {
      ctx_->Log("dice list " + std::to_string(f) + " of room " + rid + " is not contiguous; left as it is");
      r.dice[static_cast<size_t>(f)].clear();
      r.dice_writing[static_cast<size_t>(f)] = true;  // never extend a damaged list
    }
    r.dice_len[static_cast<size_t>(f)] = len.value_or(0);
  }
  const Json& gp = Member(node, "game_play");
  for (int i = 0; i < r.seats; ++i) {
    auto& rolls = r.rolls[static_cast<size_t>(i)];
    auto& moves = r.moves[static_cast<size_t>(i)];
    const Json& a = Member(arch, kCodes[i]);
    // The archive goes in first, and the records of the phones below only fill counters it lacks.
    // A record rewritten while no instance was running therefore cannot replace the one archived
    // before.
    for (auto& [n, v] : CounterMembers(Member(a, "r")))
      if (auto f = AsInt(v)) rolls[n] = static_cast<int>(*f);
    for (auto& [n, v] : CounterMembers(Member(a, "m")))
      if (auto t = TokenNumber(v)) moves[n] = *t;
    const Json& seat = Member(gp, kCodes[i]);
    // records written while no instance was running: the rolls the phones replay (dRl)
    // first, then older ones from the seat's own list
    if (auto seen = ludo::ParseRecordMap(Member(seat, "dRl").dump()))
      for (auto& [n, f] : *seen)
        if (!rolls.count(n) && f >= 1 && f <= 6) rolls[n] = f;
    for (auto& [n, v] : CounterMembers(Member(seat, "all")))
      if (auto f = AsInt(v); f && !rolls.count(n) && *f >= 1 && *f <= 6) rolls[n] = static_cast<int>(*f);
    if (auto seen = ludo::ParseRecordMap(Member(seat, "mvt").dump()))
      for (auto& [n, t] : *seen)
        if (!moves.count(n)) moves[n] = t;
    // The member "-1" of each map is used as the time of the seat's last write. The later of the
    // two counts, so a restart does not make an active match look idle.
    int64_t lw = std::max(IntMember(Member(seat, "dRl"), "-1").value_or(0), IntMember(Member(seat, "mvt"), "-1").value_or(0));
    r.last_write[static_cast<size_t>(i)] = lw;
    if (!rolls.empty()) {
      size_t f = static_cast<size_t>(FlagOf(i));
      // The map is ordered, so its last key is the highest counter. It is held to the last issued
      // index: with 50 faces issued, a counter of 70 gives 49.
      r.max_roll[f] = std::max<int64_t>(r.max_roll[f], std::min<int64_t>(rolls.rbegin()->first, r.dice_len[f] - 1));
    }
  }
  // Departures come back from s_lv, the list that Depart() writes, so a seat once listed as gone
  // stays gone after a restart.
  const Json& slv = Member(gp, "s_lv");
  if (slv.is_object())
    for (const auto& c : slv)
      if (c.is_string() && SeatOfColour(c.get<std::string>()) >= 0) r.departed.insert(SeatOfColour(c.get<std::string>()));
  const Json& j = Member(gp, "j");
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it)
      if (SeatOfColour(it.key()) >= 0 && SeatOfColour(it.key()) < r.seats) r.presence.insert(it.key());

  Room& room = rooms_[rid] = std::move(r);
  ctx_->Log("room " + rid + " loaded (state " + room.status + ")");
  // Resumes whatever the stored state calls for: missing dice and stakes of an active match,
  // refunds of one called off, or the payout of one that is won. These steps can be repeated
  // because they look at what is stored before changing it.
  if (room.status == "a") {
    EnsureDice(room);
    SealStakes(room);  // a stopped instance may not have sealed every stake
  }
  if (room.status == "c") RefundRoom(rid);
  // The transaction id that Settle() stored is used again instead of a new one, so a payout keeps
  // a single id however often it is resumed.
  if (room.status == "w") {
    const Json& pay = Member(srv, "pay");
    auto pu = StringMember(pay, "u"), pk = StringMember(pay, "k"), pt = StringMember(pay, "tid");
    if (pu && pk && pt) {
      room.pay_uid = *pu;
      room.pay_key = *pk;
      room.pay_tid = *pt;
      PayWinner(rid, *pu, *pk, *pt);
    }
  }
  // Waiters run last, so they see the restored rolls, departures and state.
  for (auto& fn : waiting) fn(&room);
}

// ---------------------------------------------------------------- dice and archive

void Rooms::EnsureDice(Room& r) {
  // The lists grow only while the match is active; a finished room needs no further faces.
  if (r.status != "a") return;
  for (size_t f = 0; f < 2; ++f) {
    // One write per list at a time. The key of the next chunk comes from dice_len, which changes
    // only when the running write has returned.
    if (r.dice_writing[f]) continue;
    auto chunk = dice::NextChunk(r.dice_len[f], r.max_roll[f], ctx_->settings().dice_chunk_size);
    if (!chunk) continue;
    auto faces = dice::SecureFaces(static_cast<size_t>(chunk->size));
    // Nothing is written without faces. A later call, such as the one after the next new roll,
    // tries again.
    if (faces.empty()) {
      ctx_->Log("secure generator failed; dice chunk of room " + r.rid + " postponed");
      continue;
    }
    r.dice_writing[f] = true;
    std::string rid = r.rid;
    int64_t key = chunk->key;
    Json list = faces;
    auto self = shared_from_this();
    ctx_->Ref(r.path + "/dm/" + std::to_string(f) + "/" + std::to_string(key))
        .RunTransaction(
            [list](const Json& cur) -> std::optional<Json> {
              if (!cur.is_null()) return std::nullopt;  // never rewrite faces already issued
              return list;
            },
            [self, rid, f, key](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot& s) {
              Json stored = s.Value();
              self->ctx_->Post([self, rid, f, key, e, committed, stored] {
                auto it = self->rooms_.find(rid);
                if (it == self->rooms_.end()) return;
                Room& room = it->second;
                room.dice_writing[f] = false;
                // An abort is not a failure here: the chunk already exists. The code then goes on
                // with the faces found in the store rather than those generated above, so memory
                // agrees with what was issued.
                if (!committed && e.code != kv::db::Error::kAborted) {
                  self->ctx_->Log("dice chunk " + std::to_string(key) + " of room " + rid + " not written: " + e.message);
                  return;
                }
                // A chunk is appended only when its key equals the length held now, which keeps
                // the faces in order and stops a chunk from being added twice. With 50 faces held,
                // only the chunk at key 50 fits.
                if (!stored.is_array() || key != room.dice_len[f]) return;
                for (const auto& v : stored) room.dice[f].push_back(static_cast<int>(AsInt(v).value_or(0)));
                room.dice_len[f] += static_cast<int64_t>(stored.size());
                // One chunk may not be enough, so the check is repeated with the new length until
                // NextChunk has nothing to add.
                self->EnsureDice(room);
              });
            });
  }
}

// Keeps the first face recorded for a counter, in memory and in srv/arch, so a later rewrite
// cannot change what Replay() works on. Seats the room does not have are ignored: a room of two
// takes rolls for R and G only.
void Rooms::OnRoll(Room& r, int seat, int n, const Json& face, bool seen_by_phones) {
  if (seat >= r.seats) return;
  auto f = AsInt(face);
  if (!f || *f < 1 || *f > 6) {
    ctx_->Log("room " + r.rid + ": roll " + std::to_string(n) + " of " + kColours[seat] + " is not a face 1-6; ignored");
    return;
  }
  auto& rolls = r.rolls[static_cast<size_t>(seat)];
  auto it = rolls.find(n);
  if (it != rolls.end()) {
    if (it->second != *f)
      ctx_->Log("room " + r.rid + ": " + kColours[seat] + " rewrote roll " + std::to_string(n) + "; first record kept");
    return;  // nothing new: not activity either
  }
  // The other phones replay a seat's rolls from its dRl; a face only in all/<n> is one
  // they never saw, so the replay must not see it either.
  if (!seen_by_phones) return;
  rolls[n] = static_cast<int>(*f);
  // An update of one member leaves the seat's other archived rolls untouched. Loaded() reads them
  // back ahead of the phones' records.
  ctx_->Ref("srv/arch/" + r.rid).UpdateChildren({{std::string(kCodes[seat]) + "/r/" + std::to_string(n), *f}});
  r.last_write[static_cast<size_t>(seat)] = ctx_->Now();
  size_t flag = static_cast<size_t>(FlagOf(seat));
  // A counter beyond the issued list is no roll of it: it moves the list on by one
  // chunk at most, never by as many as the counter names.
  r.max_roll[flag] = std::max<int64_t>(r.max_roll[flag], std::min<int64_t>(n, r.dice_len[flag] - 1));
  EnsureDice(r);
}

// A write of mvt can contain moves seen before, so only the new counters are collected and
// archived in one update. With moves 1 and 2 held, a write of 1, 2 and 3 archives only 3, and a
// changed value for 2 is logged and dropped.
void Rooms::OnMoves(Room& r, int seat, const Json& mvt) {
  if (seat >= r.seats) return;
  auto& moves = r.moves[static_cast<size_t>(seat)];
  Json update = Json::object();
  // read exactly as the phones read it (canonical counter keys, int-range values)
  auto parsed = ludo::ParseRecordMap(mvt.dump());
  if (!parsed) return;
  for (auto& [n, t] : *parsed) {
    auto it = moves.find(n);
    if (it == moves.end()) {
      moves[n] = t;
      update[std::string(kCodes[seat]) + "/m/" + std::to_string(n)] = t;
    } else if (it->second != t) {
      ctx_->Log("room " + r.rid + ": " + kColours[seat] + " rewrote move " + std::to_string(n) + "; first record kept");
    }
  }
  if (update.empty()) return;  // nothing new: not activity either
  ctx_->Ref("srv/arch/" + r.rid).UpdateChildren(update);
  r.last_write[static_cast<size_t>(seat)] = ctx_->Now();
}

// ---------------------------------------------------------------- departures

void Rooms::Depart(Room& r, int seat, const std::string& why) {
  // A leave record and a turn timeout can both name the same seat. The first one counts, so the
  // lists below are written once per seat and the reason is not replaced.
  if (seat < 0 || seat >= r.seats || r.departed.count(seat)) return;
  r.departed.insert(seat);
  std::string colour = kColours[seat];
  ctx_->Ref(r.path + "/game_play").UpdateChildren({{"s_lv/" + colour, colour}});
  ctx_->Ref("srv/rooms/" + r.rid + "/lv/" + colour).SetValue(why);
  ctx_->Log("room " + r.rid + ": " + colour + " listed as gone (" + why + ")");
  if (r.status == "a" && static_cast<int>(r.departed.size()) >= r.seats) {
    // Seats leaving a match that was already decided do not undo its result.
    std::set<int> gone;
    // Replay() reads r.departed, so the set is swapped out to replay the match as if nobody had
    // left and swapped back right after. Otherwise the replay would have to judge a match with no
    // seats left.
    gone.swap(r.departed);
    auto rep = Replay(r);
    gone.swap(r.departed);
    if (rep.decided && !rep.issue && ludo::IsSeatColour(rep.winner) && !r.settling) {
      ctx_->Log("room " + r.rid + ": all seats gone after the match was decided; paying " +
                std::string(ludo::ColourText(rep.winner)));
      // The empty key marks a payout that no claim asked for, so Settle() has no request record to
      // refuse if the transaction fails.
      Settle(r, r.uids[static_cast<size_t>(ludo::Index(rep.winner))], "");
    } else {
      Cancel(r, "all seats gone");
    }
  }
}

// Takes the latest of the start, the moment all seats were present and the last new record of each
// seat. OnLapse() stores this value and Tick() compares it later to see whether anything has
// happened in between.
int64_t Rooms::LastActivity(const Room& r) const {
  int64_t t = std::max(r.started_ms, r.presence_ms);
  for (int i = 0; i < r.seats; ++i) t = std::max(t, r.last_write[static_cast<size_t>(i)]);
  return t;
}

// Builds the input from memory on each call and changes nothing in the room, so the result
// reflects the records, departures and dice held at that moment. Callers check the issue field
// before they act on a winner.
kv::ludo::ReplayResult Rooms::Replay(const Room& r) const {
  ludo::ReplayInput in;
  in.howManyPlayers = r.seats;
  in.tokenReqToWin = 4;
  for (int i = 0; i < r.seats; ++i) {
    in.seats[static_cast<size_t>(i)].rolls = r.rolls[static_cast<size_t>(i)];
    in.seats[static_cast<size_t>(i)].moves = r.moves[static_cast<size_t>(i)];
  }
  for (int s : r.departed) in.departed.push_back(ludo::ColourAt(s));
  in.diceLists = std::array<std::vector<int>, 2>{r.dice[0], r.dice[1]};
  return ludo::ReplayMatch(in);
}

// Only arms a timer for the seat the replay is waiting for. Tick() marks the seat as gone later,
// provided that nothing new was written and the same seat is still awaited.
void Rooms::OnLapse(Room& r) {
  if (r.status != "a") return;
  auto rep = Replay(r);
  if (rep.decided) return;
  if (rep.issue) {
    ctx_->Log("room " + r.rid + ": lapse report, replay stopped: " + rep.issue->what);
    return;
  }
  if (!ludo::IsSeatColour(rep.awaiting)) return;
  int seat = ludo::Index(rep.awaiting);
  if (r.departed.count(seat)) return;
  int64_t activity = LastActivity(r);
  // A repeated report changes nothing, because the deadline is counted from the last activity and
  // not from the arrival of the report.
  if (r.lapse_armed && r.lapse_seat == seat && r.lapse_activity == activity) return;
  r.lapse_armed = true;
  r.lapse_seat = seat;
  r.lapse_activity = activity;
  // With the last activity at 100000 ms, a turn limit of 23 s and a grace of 5 s, the deadline is
  // 128000 ms.
  r.lapse_at = activity + static_cast<int64_t>(r.turn_limit_s + ctx_->settings().turn_grace_s) * 1000;
}

void Rooms::Cancel(Room& r, const std::string& why) {
  if (r.status != "a") return;
  // The state changes in memory before the transaction is sent, so claims are refused and no dice
  // are added while it runs. If it does not succeed, the callback below goes back to the stored
  // state.
  r.status = "c";
  std::string rid = r.rid, path = r.path;
  auto self = shared_from_this();
  int64_t now = ctx_->Now();
  // Tells whether the last run of the function really made the change. The function also returns a
  // value for a null record, and that can commit without calling anything off, so the commit flag
  // alone is no proof. It is reset at the top because the function may run several times.
  auto took = std::make_shared<std::atomic<bool>>(false);
  ctx_->Ref("srv/rooms/" + rid)
      .RunTransaction(
          [why, now, took](const Json& cur) -> std::optional<Json> {
            took->store(false);
            if (cur.is_null()) return Json();  // not known yet: the store re-runs on the stored value
            // Only an active room can be called off. Settle() makes the same test on the same
            // record, so of a payout and a cancellation just one can win.
            if (!cur.is_object() || StringMember(cur, "st").value_or("") != "a") return std::nullopt;
            Json n = cur;
            n["st"] = "c";
            n["end"] = now;
            n["why"] = why;
            took->store(true);
            return n;
          },
          [self, rid, path, why, took](const kv::db::Error& e, bool done, const kv::db::DataSnapshot& s) {
            Json cur = s.Value();
            bool committed = done && took->load();
            self->ctx_->Post([self, rid, path, why, e, committed, cur] {
              if (!committed) {
                // someone settled it first: follow the stored state
                auto it = self->rooms_.find(rid);
                if (it != self->rooms_.end()) it->second.status = StringMember(cur, "st").value_or(it->second.status);
                if (e.code != kv::db::Error::kAborted) self->ctx_->Log("room " + rid + " not called off: " + e.message);
                return;
              }
              self->ctx_->Log("room " + rid + " called off: " + why);
              self->ctx_->Ref(path + "/game_play/e").SetValue(1);
              // Refunds begin only after "c" is stored. Started earlier, they could give back
              // stakes that a payout still adds to its pot.
              self->RefundRoom(rid);
            });
          });
}

// Returns the stakes in play for this room, one transaction per seat. It may run again after a
// restart or a late seal: a seat with no stake in play is left unchanged, so nothing is given back
// twice.
void Rooms::RefundRoom(const std::string& rid) {
  auto it = rooms_.find(rid);
  if (it == rooms_.end()) return;
  Room& r = it->second;
  for (int i = 0; i < r.seats; ++i) {
    std::string uid = r.uids[static_cast<size_t>(i)];
    if (uid.empty()) continue;
    // The id and time are fixed outside the transaction, so a re-run of its function produces the
    // same movement and not a second one.
    ledger::Movement m{uid, ctx_->NewTid(), ctx_->Now()};
    auto self = shared_from_this();
    RunUserTransaction(
        ctx_, uid,
        [rid, m](const Json& user) {
          std::string tid = ledger::FindStakeInPlay(user, rid);
          if (tid.empty()) {
            ledger::Outcome o;
            o.reason = "no stake in play";
            return o;
          }
          return ledger::ReturnStake(user, tid, m, "room " + rid + " called off");
        },
        [self, rid, uid](bool committed, const ledger::Outcome& o) {
          if (committed) self->ctx_->Log("stake " + o.stake_tid + " of " + uid + " given back (room " + rid + " called off)");
        });
  }
}

// ---------------------------------------------------------------- win claims

int Rooms::DecideWinner(const Room& r, std::string* why) const {
  // Gives the winning seat, or -1 with the reason in *why. A replay issue rules out any winner,
  // even with one seat left. Otherwise a decided replay comes first, then the last seat still
  // present: with seats 0 and 2 of three departed, seat 1 wins.
  auto rep = Replay(r);
  if (rep.issue) {
    *why = "replay found " + rep.issue->what;
    return -1;
  }
  if (rep.decided && ludo::IsSeatColour(rep.winner)) return ludo::Index(rep.winner);
  std::vector<int> left;
  for (int i = 0; i < r.seats; ++i)
    if (!r.departed.count(i)) left.push_back(i);
  if (left.size() == 1) return left[0];
  *why = "match not decided (" + std::to_string(rep.rollsReplayed) + " rolls replayed, awaiting " +
         std::string(ludo::ColourText(rep.awaiting)) + " " + rep.awaitingWhat + ")";
  return -1;
}

// Answers the claim on the user's node with the reason. The id is released whether or not the
// answer commits, so a record that is still unanswered can be taken up by a later trigger or scan.
void Rooms::RefuseClaim(const std::string& uid, const std::string& key, const std::string& reason) {
  auto self = shared_from_this();
  std::string id = uid + "/" + key;
  ctx_->Log("w_rq " + id + " refused: " + reason);
  RunUserTransaction(ctx_, uid, [key, reason](const Json& user) { return ledger::Refuse(user, "w_rq", key, reason); },
                     [self, id](bool, const ledger::Outcome&) { self->claims_inflight_.erase(id); });
}

void Rooms::OnClaim(const std::string& uid, const std::string& key, const Json& rec) {
  // A record that has "s" is answered already. Writing the answer changes the record and fires
  // this trigger again, so without the test a claim would be handled a second time.
  if (!rec.is_object() || rec.contains("s") || !SafeKey(uid) || !SafeKey(key)) return;
  std::string id = uid + "/" + key;
  if (claims_inflight_.count(id)) return;
  // Marked before WithRoom, which may have to wait for a load, so a duplicate trigger finds the
  // claim taken. RefuseClaim and a completed payout release it.
  claims_inflight_.insert(id);
  auto a = IntMember(rec, "a");
  auto gid = StringMember(rec, "gid");
  if (!a || *a <= 0) return RefuseClaim(uid, key, "pot is not a positive whole number");
  if (!gid || !SafeKey(*gid)) return RefuseClaim(uid, key, "no valid room id");
  auto self = shared_from_this();
  int64_t claimed = *a;
  WithRoom(*gid, [self, uid, key, claimed, gid = *gid](Room* r) {
    if (!r) return self->RefuseClaim(uid, key, "room " + gid + " is unknown or never started");
    if (r->status == "c") return self->RefuseClaim(uid, key, "room " + gid + " was called off");
    if (r->status == "w") {
      // the claim a stopped instance had accepted: finish it (paying is idempotent)
      if (r->pay_uid == uid && r->pay_key == key && !r->pay_tid.empty())
        return self->PayWinner(gid, uid, key, r->pay_tid);
      return self->RefuseClaim(uid, key, "pot of room " + gid + " already paid");
    }
    if (r->fee <= 0) return self->RefuseClaim(uid, key, "room " + gid + " has no stake");
    int seat = -1;
    for (int i = 0; i < r->seats; ++i)
      if (r->uids[static_cast<size_t>(i)] == uid) seat = i;
    if (seat < 0) return self->RefuseClaim(uid, key, "claimant is not seated in room " + gid);
    // With a fee of 50 and three seats the claim must name exactly 150. The amount is only
    // compared; what is paid out is worked out from the stakes.
    int64_t pot = r->fee * r->seats;
    if (claimed != pot)
      return self->RefuseClaim(uid, key, "claimed pot " + std::to_string(claimed) + " but room pot is " + std::to_string(pot));
    std::string why;
    // The claim does not prove a win. The winner comes from the recorded rolls, moves and
    // departures, and the claimant has to sit in that seat.
    int winner = self->DecideWinner(*r, &why);
    if (winner < 0) return self->RefuseClaim(uid, key, why);
    if (winner != seat)
      return self->RefuseClaim(uid, key, std::string("claim by ") + kColours[seat] + " but the replay's winner is " + kColours[winner]);
    self->Settle(*r, uid, key);
  });
}

void Rooms::Settle(Room& r, const std::string& uid, const std::string& key) {
  // Covers the time between sending the transaction and its result, while the state still reads
  // "a". A second claim is refused, and an unclaimed payout simply returns.
  if (r.settling) {
    if (!key.empty()) RefuseClaim(uid, key, "pot of room " + r.rid + " is being paid");
    return;
  }
  r.settling = true;
  // The id is chosen here and stored with the winner and the claim key before any balance changes.
  // A run that takes over later reads all three from the room record.
  std::string rid = r.rid, tid = ctx_->NewTid();
  int64_t now = ctx_->Now();
  auto self = shared_from_this();
  auto took = std::make_shared<std::atomic<bool>>(false);
  ctx_->Ref("srv/rooms/" + rid)
      .RunTransaction(
          [uid, key, tid, now, took](const Json& cur) -> std::optional<Json> {
            took->store(false);
            if (cur.is_null()) return Json();  // not known yet: the store re-runs on the stored value
            // An existing pay entry blocks as well as the state does, so a winner once stored is
            // not replaced by another.
            if (!cur.is_object() || StringMember(cur, "st").value_or("") != "a" || cur.contains("pay")) return std::nullopt;
            Json n = cur;
            n["st"] = "w";
            n["end"] = now;
            n["pay"] = {{"u", uid}, {"k", key}, {"tid", tid}};
            took->store(true);
            return n;
          },
          [self, rid, uid, key, tid, took](const kv::db::Error& e, bool done, const kv::db::DataSnapshot&) {
            bool committed = done && took->load();
            self->ctx_->Post([self, rid, uid, key, tid, e, committed] {
              auto it = self->rooms_.find(rid);
              // Cleared on success and on failure, so that after a failed write the next claim or
              // idle check can try again.
              if (it != self->rooms_.end()) it->second.settling = false;
              if (!committed) {
                if (!key.empty()) self->RefuseClaim(uid, key, "pot of room " + rid + " already paid or called off");
                if (e.code != kv::db::Error::kAborted) self->ctx_->Log("payout of room " + rid + " not claimed: " + e.message);
                return;
              }
              if (it != self->rooms_.end()) {
                it->second.status = "w";
                it->second.pay_uid = uid;
                it->second.pay_key = key;
                it->second.pay_tid = tid;
              }
              // If the run ends here, the winner is stored but not yet paid. Loaded() finds state
              // "w" with its pay entry and continues with the payout.
              if (self->ctx_->CountCommit()) return;
              self->PayWinner(rid, uid, key, tid);
            });
          });
}

void Rooms::PayWinner(const std::string& rid, const std::string& uid, const std::string& key, const std::string& tid) {
  auto it = rooms_.find(rid);
  // paying blocks a second attempt while reads or the transaction are under way, and pay_done
  // blocks one after success. Both exist only in memory; after a restart the winner's own node
  // shows whether the pot was paid.
  if (it == rooms_.end() || it->second.paying || it->second.pay_done) return;
  it->second.paying = true;
  std::vector<std::string> others;
  for (int i = 0; i < it->second.seats; ++i)
    if (it->second.uids[static_cast<size_t>(i)] != uid) others.push_back(it->second.uids[static_cast<size_t>(i)]);
  auto self = shared_from_this();
  // Read the other seats' stakes in play and the fee bands, then pay in one transaction
  // on the winner's node (which also settles the winner's own stake).
  struct Gather {
    int64_t others_pot = 0;
    size_t pending = 0;
    bool failed = false;
    Json feelist;
  };
  auto g = std::make_shared<Gather>();
  // One read for each other seat and one for the fee list. The last to finish brings the count to
  // zero and starts the payment; the counting is done in posted work, not in the read callbacks
  // themselves.
  g->pending = others.size() + 1;
  auto proceed = [self, g, rid, uid, key, tid, others] {
    if (g->failed) {
      // Without every stake the pot is unknown: try again later, nothing is paid meanwhile.
      self->ctx_->Log("payout of room " + rid + " postponed: a stake could not be read");
      auto r = self->rooms_.find(rid);
      if (r != self->rooms_.end()) {
        r->second.paying = false;
        // Tick() picks the payout up again five seconds from now.
        r->second.pay_retry_at = self->ctx_->Now() + 5000;
      }
      return;
    }
    int64_t now = self->ctx_->Now();
    int64_t others_pot = g->others_pot;
    Json feelist = g->feelist;
    int64_t def = self->ctx_->settings().fee_percent_default;
    ledger::Movement m{uid, tid, now};
    RunUserTransaction(
        self->ctx_, uid,
        [rid, key, m, others_pot, feelist, def](const Json& user) {
          // The winner's own stake lies on the node being changed, so it is read inside the
          // transaction and is current on each re-run. The total of the others was read beforehand
          // and stays fixed.
          std::string own = ledger::FindStakeInPlay(user, rid);
          int64_t own_a = own.empty() ? 0 : IntMember(Member(Member(Member(user, "sv"), "stk"), own), "a").value_or(0);
          int64_t pot = others_pot + own_a;
          // Three stakes of 50 make a pot of 150. If the fee comes to 15, the winner is credited
          // 135.
          int64_t fee = ledger::FeeAmount(pot, ledger::FeePercent(feelist, pot, def));
          ledger::Outcome o = ledger::ApplyWin(user, key, m, pot - fee, rid);
          // When the win is not applied, nothing is added. Otherwise the settled stake, the fee
          // and the outbox entries go into the same node, so they commit together with the balance
          // or not at all.
          if (!o.commit) return o;
          if (!own.empty()) {
            o.node["sv"]["stk"][own]["st"] = ledger::kSettled;
            // A null value removes the srv/hs entry, so SweepStakes() no longer comes across this
            // stake.
            o.node["sv"]["ob"][m.tid].push_back({{"p", "srv/hs/" + own}, {"v", nullptr}});
          }
          o.node["sv"]["fee"][rid] = fee;
          o.node["sv"]["ob"][m.tid].push_back({{"p", "srv/rooms/" + rid + "/pay/pot"}, {"v", pot}});
          // Rescan() looks for this number. Until the entry is flushed, a won room counts as
          // unfinished and is loaded again at the next start.
          o.node["sv"]["ob"][m.tid].push_back({{"p", "srv/rooms/" + rid + "/pay/fee"}, {"v", fee}});
          o.reason = std::to_string(pot - fee) + " of a pot of " + std::to_string(pot) + " (fee " + std::to_string(fee) + ")";
          return o;
        },
        [self, rid, uid, key, others](bool committed, const ledger::Outcome& o) {
          auto r = self->rooms_.find(rid);
          // A payment made by an earlier run counts as success and is recognised by these words in
          // the reason. If the ledger's text changed, such a payout would be tried again every
          // five seconds.
          bool paid = committed || o.reason.find("already paid") != std::string::npos;
          if (r != self->rooms_.end()) {
            r->second.paying = false;
            r->second.pay_done = paid;
            if (!paid) r->second.pay_retry_at = self->ctx_->Now() + 5000;
          }
          if (!paid) {
            self->ctx_->Log("payout of room " + rid + " to " + uid + " not made (" + o.reason + "); retried later");
            return;
          }
          if (committed)
            self->ctx_->Log("w_rq " + uid + "/" + key + " paid " + o.reason + " for room " + rid);
          self->claims_inflight_.erase(uid + "/" + key);
          // The other stakes are settled only after the winner is paid. In the opposite order, a
          // stop in between would leave a resumed payout with too small a pot, since it adds up
          // only stakes still in play.
          self->SettleOthers(rid, others, uid);
        });
  };
  auto one_done = [self, g, proceed] {
    if (--g->pending == 0) proceed();
  };
  for (const auto& other : others) {
    ctx_->Ref("cash_users/" + other + "/sv/stk").GetValue([self, g, rid, one_done](const kv::db::Error& e, const kv::db::DataSnapshot& s) {
      Json stk = e ? Json() : s.Value();
      bool failed = static_cast<bool>(e);
      self->ctx_->Post([g, stk, rid, one_done, failed] {
        // A failed read still counts as finished. If it did not, the count would never reach zero
        // and paying would stay set, which blocks every retry.
        if (failed) g->failed = true;
        // FindStakeInPlay takes a whole user node, so the stake list is wrapped in the shape it
        // has there.
        std::string t = ledger::FindStakeInPlay(Json{{"sv", {{"stk", stk}}}}, rid);
        if (!t.empty()) g->others_pot += IntMember(Member(stk, t), "a").value_or(0);
        one_done();
      });
    });
  }
  ctx_->Ref("conf/wd_amt/feelist").GetValue([self, g, one_done](const kv::db::Error& e, const kv::db::DataSnapshot& s) {
    Json fl = e ? Json() : s.Value();
    bool failed = static_cast<bool>(e);
    self->ctx_->Post([g, fl, one_done, failed] {
      if (failed) g->failed = true;
      // A fee list that is absent is not a failure: FeePercent then gets null together with the
      // default percentage.
      g->feelist = fl;
      one_done();
    });
  });
}

// Closes the stakes of the seats that did not win; their chips are part of the pot already paid.
// Each seat has its own transaction, and one with nothing in play is left unchanged, so this can
// be repeated after a restart.
void Rooms::SettleOthers(const std::string& rid, const std::vector<std::string>& uids, const std::string& winner) {
  (void)winner;
  for (const auto& uid : uids) {
    RunUserTransaction(ctx_, uid, [rid](const Json& user) {
      std::string tid = ledger::FindStakeInPlay(user, rid);
      if (tid.empty()) {
        ledger::Outcome o;
        o.reason = "no stake in play";
        return o;
      }
      return ledger::SettleStake(user, tid);
    });
  }
}

// ---------------------------------------------------------------- periodic duties

void Rooms::Tick() {
  int64_t now = ctx_->Now();
  const auto& s = ctx_->settings();
  // The ids are copied because the calls below may change rooms_ while the loop runs. Each room is
  // therefore looked up again before use.
  std::vector<std::string> ids;
  for (auto& [rid, r] : rooms_) ids.push_back(rid);
  for (const auto& rid : ids) {
    auto it = rooms_.find(rid);
    if (it == rooms_.end()) continue;
    Room& r = it->second;
    // A retry time is set only when an attempt has failed, so a payout that is still running, or
    // was never tried, is not started from here.
    if (r.status == "w" && !r.pay_done && !r.paying && !r.pay_tid.empty() && r.pay_retry_at > 0 && now >= r.pay_retry_at)
      PayWinner(rid, r.pay_uid, r.pay_key, r.pay_tid);
    if (r.status != "a") continue;
    if (r.lapse_armed && now >= r.lapse_at) {
      // The timer is cleared first so that a later report can arm it again. The seat is marked as
      // gone only if nothing was written since and a fresh replay still waits for the same seat.
      r.lapse_armed = false;
      if (LastActivity(r) == r.lapse_activity) {
        auto rep = Replay(r);
        if (!rep.decided && !rep.issue && ludo::IsSeatColour(rep.awaiting) && ludo::Index(rep.awaiting) == r.lapse_seat)
          Depart(r, r.lapse_seat, "turn time ran out");
      }
      // Depart() may have called the match off when the last seat went, which changes the state at
      // once.
      if (r.status != "a") continue;
    }
    // presence_ms stays 0 until all seats are marked, so one missing seat is enough to call the
    // match off once the limit has passed.
    if (r.wait_presence && r.presence_ms == 0 && now - r.started_ms > int64_t{s.presence_limit_s} * 1000) {
      Cancel(r, "seats never all marked presence");
      continue;
    }
    // An idle match is not always refunded: when the records show a winner who sent no claim, that
    // seat is paid. The settling flag keeps this from starting again while a payout is being
    // stored.
    if (now - LastActivity(r) > int64_t{s.match_idle_limit_s} * 1000 && !r.settling) {
      std::string why;
      int winner = DecideWinner(r, &why);
      if (winner >= 0) {
        ctx_->Log("room " + rid + " idle with a decided winner; paying " + kColours[winner] + " unclaimed");
        Settle(r, r.uids[static_cast<size_t>(winner)], "");
      } else {
        Cancel(r, "match idle");
      }
    }
  }
  if (now >= next_sweep_ms_) {
    // The next sweep is counted from now and not from the time planned, so a late tick causes one
    // sweep instead of several in a row.
    next_sweep_ms_ = now + static_cast<int64_t>(s.sweep_interval_s * 1000);
    SweepStakes();
  }
  if (now >= next_cleanup_ms_) {
    next_cleanup_ms_ = now + static_cast<int64_t>(s.cleanup_interval_s * 1000);
    Cleanup();
  }
}

// Returns stakes that have stayed held for too long. srv/hs serves only to find them; whether a
// stake may be returned is decided on the user's own node.
void Rooms::SweepStakes() {
  auto self = shared_from_this();
  ctx_->Ref("srv/hs").GetValue([self](const kv::db::Error& e, const kv::db::DataSnapshot& s) {
    Json hs = e ? Json() : s.Value();
    self->ctx_->Post([self, hs] {
      if (!hs.is_object()) return;
      int64_t now = self->ctx_->Now();
      int64_t limit = int64_t{self->ctx_->settings().stake_refund_after_s} * 1000;
      for (auto it = hs.begin(); it != hs.end(); ++it) {
        std::string tid = it.key();
        auto uid = StringMember(it.value(), "u");
        auto t = IntMember(it.value(), "t");
        // refunding_ keeps a second sweep from starting another refund of a stake whose
        // transaction has not ended yet.
        if (!uid || !SafeKey(*uid) || !t || now - *t < limit || self->refunding_.count(tid)) continue;
        self->refunding_.insert(tid);
        ledger::Movement m{*uid, self->ctx_->NewTid(), now};
        RunUserTransaction(
            self->ctx_, *uid,
            [tid, m](const Json& user) {
              const Json& stk = Member(Member(Member(user, "sv"), "stk"), tid);
              // The state is read again inside the transaction because the stake may have been
              // sealed into a room since the list was read. A stake in play has to stay where it
              // is.
              if (StringMember(stk, "st").value_or("") != ledger::kHeld) {
                ledger::Outcome o;
                o.reason = "not held";
                return o;
              }
              return ledger::ReturnStake(user, tid, m, "stake left over: its room never started");
            },
            [self, tid, uid = *uid](bool committed, const ledger::Outcome&) {
              // Released in either case, so a refund that failed is tried again by a later sweep
              // while the stake is still listed.
              self->refunding_.erase(tid);
              if (committed) self->ctx_->Log("stake " + tid + " of " + uid + " given back: its room never started");
            });
      }
    });
  });
}

// Removes old public rooms, their archives and stale wait-list entries. The srv/rooms record of a
// removed room is left in place, so its id stays known and is not started a second time.
void Rooms::Cleanup() {
  auto self = shared_from_this();
  ctx_->Ref("cash_pb").GetValue([self](const kv::db::Error& e, const kv::db::DataSnapshot& s) {
    Json pools = e ? Json() : s.Value();
    self->ctx_->Ref("srv/rooms").GetValue([self, pools](const kv::db::Error& e2, const kv::db::DataSnapshot& s2) {
      Json known = e2 ? Json() : s2.Value();
      self->ctx_->Ref("waitTime").GetValue([self, pools, known](const kv::db::Error& e3, const kv::db::DataSnapshot& s3) {
        int64_t wait = (!e3 ? AsInt(s3.Value()) : std::nullopt).value_or(30);
        self->ctx_->Post([self, pools, known, wait] {
          if (!pools.is_object()) return;
          int64_t now = self->ctx_->Now();
          // With the default wait of 30 seconds, a room that never started is removed once it is
          // more than 90 seconds old.
          int64_t unjoinable_ms = (wait + 60) * 1000;
          int64_t done_ms = int64_t{self->ctx_->settings().room_cleanup_after_s} * 1000;
          Json update = Json::object();
          for (auto p = pools.begin(); p != pools.end(); ++p) {
            if (!p.value().is_object()) continue;
            for (auto f = p.value().begin(); f != p.value().end(); ++f) {
              std::string base = "cash_pb/" + p.key() + "/" + f.key();
              const Json& rooms = Member(f.value(), "room");
              std::set<std::string> gone;
              if (rooms.is_object()) {
                for (auto r = rooms.begin(); r != rooms.end(); ++r) {
                  const Json& srv = Member(known, r.key());
                  bool started = Member(r.value(), "game_started") == Json(true);
                  // Stays false for an active match, and for a started room without a server
                  // record, which Rescan() can still take up.
                  bool remove = false;
                  if (srv.is_object()) {
                    std::string st = StringMember(srv, "st").value_or("a");
                    auto end = IntMember(srv, "end");
                    remove = st != "a" && end && now - *end > done_ms;
                  } else if (!started) {
                    auto created = IntMember(r.value(), "createdAt");
                    if (!created) {
                      // A room without a creation time is aged from the first cleanup that saw it;
                      // emplace keeps that earlier time on later passes. The times are held in
                      // memory, so a restart begins the count again.
                      auto [fs, fresh] = self->first_seen_.emplace(base + "/" + r.key(), now);
                      (void)fresh;
                      created = fs->second;
                    }
                    remove = now - *created > unjoinable_ms;
                  }
                  if (remove) {
                    // The room leaves memory together with its node. Callbacks still under way
                    // must therefore look rooms up by id and cope with finding none.
                    if (srv.is_object()) self->rooms_.erase(r.key());
                    gone.insert(r.key());
                    update[base + "/room/" + r.key()] = nullptr;
                    if (srv.is_object()) update["srv/arch/" + r.key()] = nullptr;
                    self->first_seen_.erase(base + "/" + r.key());
                  }
                }
              }
              // wList keys are counters, so the store may hand the node back as a list.
              std::vector<std::pair<std::string, Json>> entries;
              const Json& wl = Member(f.value(), "wList");
              if (wl.is_object()) {
                for (auto w = wl.begin(); w != wl.end(); ++w) entries.emplace_back(w.key(), w.value());
              } else if (wl.is_array()) {
                for (size_t i = 0; i < wl.size(); ++i)
                  if (!wl[i].is_null()) entries.emplace_back(std::to_string(i), wl[i]);
              }
              for (auto& [wkey, value] : entries) {
                std::string rid = value.is_string() ? value.get<std::string>() : "";
                const Json& room = Member(rooms, rid);
                // the entry and its room are written in one update, so an entry
                // without its room is left over
                bool joinable = room.is_object() && !gone.count(rid) && Member(room, "game_started") != Json(true);
                if (joinable) {
                  auto created = IntMember(room, "createdAt");
                  // An entry leaves the list a minute before its room is removed: at a wait of 30
                  // seconds it goes after 30, the room after 90.
                  if (created && now - *created > wait * 1000) joinable = false;
                }
                if (!joinable) update[base + "/wList/" + wkey] = nullptr;
              }
            }
          }
          if (update.empty()) return;
          self->ctx_->Log("cleanup removes " + std::to_string(update.size()) + " old room and wait-list records");
          // All paths go into one update at the root, so a room disappears together with the list
          // entries that point to it.
          self->ctx_->Ref("").UpdateChildren(update, [self](const kv::db::Error& err) {
            if (err) self->ctx_->Log("cleanup failed: " + err.message);
          });
        });
      });
    });
  });
}

// ---------------------------------------------------------------- restart

void Rooms::Rescan(std::function<void()> done) {
  auto self = shared_from_this();
  ctx_->Ref("srv/rooms").GetValue([self, done](const kv::db::Error& e, const kv::db::DataSnapshot& s) {
    Json known = e ? Json() : s.Value();
    self->ctx_->Ref("cash_pb").GetValue([self, done, known](const kv::db::Error& e2, const kv::db::DataSnapshot& s2) {
      Json pools = e2 ? Json() : s2.Value();
      self->ctx_->Post([self, done, known, pools] {
        if (known.is_object()) {
          for (auto it = known.begin(); it != known.end(); ++it) {
            std::string st = StringMember(it.value(), "st").value_or("");
            // A won room counts as finished once pay/fee is a number. That value travels through
            // the outbox of the payout itself, so it cannot appear before the winner is paid.
            bool unfinished_pay = st == "w" && !Member(Member(it.value(), "pay"), "fee").is_number();
            // The callback is empty because loading is enough: Loaded() resumes the work. Rooms in
            // state "c" are loaded too, since the state does not tell whether every refund was
            // made.
            if (st == "a" || st == "c" || unfinished_pay) self->WithRoom(it.key(), [](Room*) {});
          }
        }
        // Started public rooms no instance registered (started while none was running).
        if (pools.is_object()) {
          for (auto p = pools.begin(); p != pools.end(); ++p) {
            if (!p.value().is_object()) continue;
            for (auto f = p.value().begin(); f != p.value().end(); ++f) {
              const Json& rooms = Member(f.value(), "room");
              if (!rooms.is_object()) continue;
              for (auto r = rooms.begin(); r != rooms.end(); ++r) {
                if (Member(known, r.key()).is_object()) continue;
                if (Member(r.value(), "game_started") != Json(true)) continue;
                // Uses the same entry point as the trigger, so a room that is being started or
                // loaded already is not started twice.
                self->OnStarted("cash_pb/" + p.key() + "/" + f.key() + "/room/" + r.key(), r.key(), Json(true));
              }
            }
          }
        }
        // Called once the loads and starts have been set off; many of them may still be running at
        // this point.
        if (done) done();
      });
    });
  });
}

}  // namespace kv::server
