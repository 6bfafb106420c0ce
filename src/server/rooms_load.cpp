// Loading a registered room from its server record, its archive and the records of
// its room node, as a restarted instance or a trigger for an unfollowed room needs it.
#include "server/rooms.h"

#include "match/core/ludo_records.h"
#include "platform/schema.h"
#include "server/dice.h"
#include "server/reads.h"
#include "server/room_key.h"
#include "server/rooms_internal.h"

namespace kv::server {

using namespace rooms_internal;

namespace {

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
    for (size_t i = 1; i < v.size(); ++i)
      if (!v[i].is_null()) out[static_cast<int>(i)] = v[i];
  }
  return out;
}

}  // namespace

void Rooms::LoadRoom(const std::string& path) {
  auto self = shared_from_this();
  auto place = ParseRoomPath(path);
  if (!place) {
    ctx_->Post([self, path] { self->Loaded(path, "", Json(), Json(), Json()); });
    return;
  }
  // The room's record is under its key, or (written by an earlier instance) under its
  // bare id; a record under that id is this room's only when it holds this path. The
  // archive and the room node are read once the record is known.
  std::string key = RoomKey(*place), id = place->id;
  auto chosen = [key, id, path](const PathValues& v) -> std::string {
    if (v[0].value.is_object() && RecordRoomPath(key, v[0].value) == path) return key;
    if (RecordRoomPath(id, v[1].value) == path) return id;
    return "";
  };
  ReadPaths(
      ctx_, {"srv/rooms/" + key, "srv/rooms/" + id},
      [chosen, path](const PathValues& v) {
        std::string k = chosen(v);
        return k.empty() ? std::vector<std::string>() : std::vector<std::string>{"srv/arch/" + k, path};
      },
      [self, path, key, chosen](const PathValues& v) {
        std::string k = v.size() < 4 ? "" : chosen(v);
        if (k.empty()) return self->Loaded(path, "", Json(), Json(), Json());
        self->Loaded(path, k, k == key ? v[0].value : v[1].value, v[2].value, v[3].value);
      });
}

void Rooms::Loaded(const std::string& path, const std::string& key, const Json& srv, const Json& arch,
                   const Json& node) {
  auto waiting = std::move(loading_[path]);
  loading_.erase(path);
  if (!srv.is_object() || rooms_.count(path)) {
    Room* existing = rooms_.count(path) ? &rooms_[path] : nullptr;
    for (auto& fn : waiting) fn(existing);
    return;
  }
  Room r;
  r.rid = ParseRoomPath(path)->id;
  r.path = path;
  r.key = key;
  r.fee = IntMember(srv, "f").value_or(0);
  const Json& u = Member(srv, "u");
  if (u.is_array())
    for (size_t i = 0; i < u.size() && i < 4; ++i) r.uids[i] = u[i].is_string() ? u[i].get<std::string>() : "";
  r.seats = static_cast<int>(std::min<int64_t>(4, std::max<int64_t>(0, IntMember(srv, "n").value_or(0))));
  r.started_ms = IntMember(srv, "ts").value_or(ctx_->Now());
  r.presence_ms = IntMember(srv, "ps").value_or(0);
  r.turn_limit_s = static_cast<int>(IntMember(srv, "tl").value_or(25));
  r.tokens_to_win = static_cast<int>(std::clamp<int64_t>(IntMember(srv, "tw").value_or(4), 1, 4));
  r.wait_presence = Member(srv, "wp") != Json(false);
  r.dice_seed = StringMember(srv, "ds").value_or("");
  std::string stored_status = StringMember(srv, "st").value_or(RoomStatusText(RoomStatus::kActive));
  r.status = RoomStatusOfText(stored_status);
  // issued dice; the two lists under keys "0" and "1" may come back from the store as an array
  const Json& dm = Member(node, "dm");
  static const Json kNoList;  // immutable sentinel
  for (int f = 0; f < 2; ++f) {
    const Json& list = dm.is_array() ? (static_cast<size_t>(f) < dm.size() ? dm[static_cast<size_t>(f)] : kNoList)
                                     : Member(dm, std::to_string(f));
    auto len = dice::ListLength(list, &r.dice[static_cast<size_t>(f)]);
    if (!len) {
      ctx_->Log("dice list " + std::to_string(f) + " of room " + path + " is not contiguous; left as it is");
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
    int64_t lw = std::max(IntMember(Member(seat, "dRl"), "-1").value_or(0), IntMember(Member(seat, "mvt"), "-1").value_or(0));
    r.last_write[static_cast<size_t>(i)] = lw;
    if (!rolls.empty()) {
      size_t f = static_cast<size_t>(FlagOf(i));
      r.max_roll[f] = std::max<int64_t>(r.max_roll[f], std::min<int64_t>(rolls.rbegin()->first, r.dice_len[f] - 1));
    }
  }
  const Json& slv = Member(gp, "s_lv");
  if (slv.is_object())
    for (const auto& c : slv)
      if (c.is_string() && SeatOfColour(c.get<std::string>()) >= 0) r.departed.insert(SeatOfColour(c.get<std::string>()));
  const Json& j = Member(gp, "j");
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it)
      if (SeatOfColour(it.key()) >= 0 && SeatOfColour(it.key()) < r.seats) r.presence.insert(it.key());

  Room& room = rooms_[path] = std::move(r);
  ctx_->Log("room " + path + " loaded (state " + stored_status + ")");
  if (room.status == RoomStatus::kActive) {
    EnsureDice(room);
    SealStakes(room);  // a stopped instance may not have sealed every stake
    // A phone reports a lapse once and then waits for the departure list, so a check the
    // stopped instance armed (or a report written while none ran) is not reported again:
    // it is armed here from the records' times.
    const Json& lapses = Member(gp, schema::play::kLapses);
    if ((lapses.is_object() || lapses.is_array()) && !lapses.empty()) OnLapse(room);
    // Records the phones wrote while no instance ran come in once they reconnect: the
    // check waits for them at least as long as the grace after the turn limit.
    if (room.lapse_armed)
      room.lapse_at = std::max(room.lapse_at, ctx_->Now() + int64_t{ctx_->settings().turn_grace_s} * 1000);
  }
  if (room.status == RoomStatus::kCalledOff) RefundRoom(path);
  // A room that is over shows its dice seed; a stopped instance may not have shown it.
  // (A room whose node the cleanup removed has nothing left to show it in or count.)
  bool over = room.status != RoomStatus::kActive && node.is_object();
  if (over && !Member(srv, "rv").is_number()) RevealDice(room);
  if (room.status == RoomStatus::kWon) {
    const Json& pay = Member(srv, "pay");
    auto pu = StringMember(pay, "u"), pk = StringMember(pay, "k"), pt = StringMember(pay, "tid");
    if (pu && pk && pt) {
      room.pay_uid = *pu;
      room.pay_key = *pk;
      room.pay_tid = *pt;
      if (!Member(pay, "fee").is_number()) {
        PayWinner(path, *pu, *pk, *pt);
      } else {
        // Paid and written to the tree; what followed may not have run: the other seats'
        // stakes settled and the match counted (each once, however often it runs).
        room.pay_done = true;
        if (over && !Member(srv, "cm").is_number()) {
          std::vector<std::string> others;
          for (int i = 0; i < room.seats; ++i)
            if (room.uids[static_cast<size_t>(i)] != *pu) others.push_back(room.uids[static_cast<size_t>(i)]);
          SettleOthers(room.key, others);
          CountMatch(path);
        }
      }
    }
  }
  for (auto& fn : waiting) fn(&room);
}

}  // namespace kv::server
