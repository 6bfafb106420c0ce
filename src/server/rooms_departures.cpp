// Seats listed as gone (leave records, turn lapses, every seat gone), and a match
// called off with every stake in play given back.
#include "server/rooms.h"

#include <atomic>

#include "server/ledger.h"
#include "server/ledger_record.h"
#include "server/rooms_internal.h"
#include "server/user_tx.h"

namespace kv::server {

using namespace rooms_internal;

// Leave records, lapses and forfeits may all name the same seat; repeats end at the first test.
// The departure that empties an active table also closes the match, by payment or by calling it
// off, so callers that go on using the room must test r.status again.
void Rooms::Depart(Room& r, int seat, const std::string& why) {
  if (seat < 0 || seat >= r.seats || r.departed.count(seat)) return;
  r.departed.insert(seat);
  std::string colour = kColours[seat];
  ctx_->Ref(r.path + "/game_play").UpdateChildren({{"s_lv/" + colour, colour}});
  ctx_->Ref("srv/rooms/" + r.key + "/lv/" + colour).SetValue(why);
  ctx_->Log("room " + r.path + ": " + colour + " listed as gone (" + why + ")");
  if (r.status == RoomStatus::kActive && static_cast<int>(r.departed.size()) >= r.seats) {
    // Seats leaving a match that was already decided do not undo its result.
    std::set<int> gone;
    // Replay reads r.departed, so the set is emptied for this one call and restored straight
    // after.
    gone.swap(r.departed);
    auto rep = Replay(r);
    gone.swap(r.departed);
    if (rep.decided && !rep.issue && ludo::IsSeatColour(rep.winner) && !r.settling) {
      ctx_->Log("room " + r.path + ": all seats gone after the match was decided; paying " +
                std::string(ludo::ColourText(rep.winner)));
      Settle(r, r.uids[static_cast<size_t>(ludo::Index(rep.winner))], "");
    } else {
      Cancel(r, "all seats gone");
    }
  }
}

// Feeds both the idle limit and the lapse deadline. An unset presence_ms is 0 and loses to the
// start time: start 1000, presence 0 and writes at 4000 and 2500 give 4000.
int64_t Rooms::LastActivity(const Room& r) const {
  int64_t t = std::max(r.started_ms, r.presence_ms);
  for (int i = 0; i < r.seats; ++i) t = std::max(t, r.last_write[static_cast<size_t>(i)]);
  return t;
}

kv::ludo::ReplayResult Rooms::Replay(const Room& r, bool keep_events) const {
  ludo::ReplayInput in;
  in.keepEvents = keep_events;
  in.howManyPlayers = r.seats;
  in.tokenReqToWin = r.tokens_to_win;
  for (int i = 0; i < r.seats; ++i) {
    in.seats[static_cast<size_t>(i)].rolls = r.rolls[static_cast<size_t>(i)];
    in.seats[static_cast<size_t>(i)].moves = r.moves[static_cast<size_t>(i)];
  }
  for (int s : r.departed) in.departed.push_back(ludo::ColourAt(s));
  in.diceLists = std::array<std::vector<int>, 2>{r.dice[0], r.dice[1]};
  in.forfeitBrokenRecords = true;
  return ludo::ReplayMatch(in);
}

void Rooms::ListForfeits(Room& r) {
  if (r.status != RoomStatus::kActive) return;
  auto rep = Replay(r);
  // These forfeits come from one replay taken before the first departure. Listing the last
  // remaining seat closes the match, so the loop stops once the room is no longer active.
  for (const auto& f : rep.forfeits) {
    int seat = ludo::Index(f.seat);
    if (seat < 0 || seat >= r.seats || r.departed.count(seat)) continue;
    // A counter past the list as known here may be one of the chunk being written now:
    // the next record or claim looks again once it is stored.
    if (f.kind == ludo::ReplayIssue::Kind::BeyondList && r.dice_writing[static_cast<size_t>(FlagOf(seat))]) continue;
    Depart(r, seat, "record broke the replay: " + f.what);
    if (r.status != RoomStatus::kActive) return;
  }
}

void Rooms::OnLapse(Room& r) {
  if (r.status != RoomStatus::kActive) return;
  // Listing forfeits can change whose turn it is or end the match, so the replay is taken afresh
  // before picking the seat to time.
  ListForfeits(r);
  if (r.status != RoomStatus::kActive) return;
  auto rep = Replay(r);
  if (rep.decided) return;
  if (rep.issue) {
    ctx_->Log("room " + r.path + ": lapse report, replay stopped: " + rep.issue->what);
    return;
  }
  if (!ludo::IsSeatColour(rep.awaiting)) return;
  int seat = ludo::Index(rep.awaiting);
  if (r.departed.count(seat)) return;
  int64_t activity = LastActivity(r);
  if (r.lapse_armed && r.lapse_seat == seat && r.lapse_activity == activity) return;
  r.lapse_armed = true;
  r.lapse_seat = seat;
  r.lapse_activity = activity;
  // The deadline runs from the last record, not from the report: activity at 100000 ms with a 25 s
  // limit and 5 s grace gives 130000. Tick makes the check.
  r.lapse_at = activity + static_cast<int64_t>(r.turn_limit_s + ctx_->settings().turn_grace_s) * 1000;
}

void Rooms::Cancel(Room& r, const std::string& why) {
  if (r.status != RoomStatus::kActive) return;
  // Set before the stored record changes, so Tick and further calls treat the room as over while
  // the transaction runs. If the transaction does not commit, the callback takes over the stored
  // state.
  r.status = RoomStatus::kCalledOff;
  std::string key = r.key, path = r.path;
  auto self = shared_from_this();
  int64_t now = ctx_->Now();
  // The update function may run several times, and a run that answers null writes no called-off
  // state, so the flag tells whether the last run did.
  auto took = std::make_shared<std::atomic<bool>>(false);
  ctx_->Ref("srv/rooms/" + key)
      .RunTransaction(
          [why, now, took](const Json& cur) -> std::optional<Json> {
            took->store(false);
            if (cur.is_null()) return Json();  // not known yet: the store re-runs on the stored value
            if (!cur.is_object() || StoredRoomStatus(cur) != RoomStatus::kActive) return std::nullopt;
            Json n = cur;
            n["st"] = RoomStatusText(RoomStatus::kCalledOff);
            n["end"] = now;
            n["why"] = why;
            took->store(true);
            return n;
          },
          [self, path, why, took](const kv::db::Error& e, bool done, const kv::db::DataSnapshot& s) {
            Json cur = s.Value();
            bool committed = done && took->load();
            // The room is looked up by path again in the posted work, since it may have been
            // erased while the transaction ran.
            self->ctx_->Post([self, path, why, e, committed, cur] {
              if (!committed) {
                // someone settled it first: follow the stored state
                auto it = self->rooms_.find(path);
                if (it != self->rooms_.end()) it->second.status = StoredRoomStatus(cur).value_or(it->second.status);
                if (e.code != kv::db::Error::kAborted) self->ctx_->Log("room " + path + " not called off: " + e.message);
                return;
              }
              self->ctx_->Log("room " + path + " called off: " + why);
              self->ctx_->Ref(path + "/game_play/e").SetValue(1);
              if (auto it = self->rooms_.find(path); it != self->rooms_.end()) self->RevealDice(it->second);
              // Refunds start only after the commit, so a room already won in the store keeps its
              // pot.
              self->RefundRoom(path);
            });
          });
}

void Rooms::RefundRoom(const std::string& path) {
  auto it = rooms_.find(path);
  if (it == rooms_.end()) return;
  Room& r = it->second;
  std::string rid = r.rid, key = r.key;
  for (int i = 0; i < r.seats; ++i) {
    std::string uid = r.uids[static_cast<size_t>(i)];
    if (uid.empty()) continue;
    auto self = shared_from_this();
    ReadPaths(ctx_, {"cash_users/" + uid + "/sv/stk"}, [self, path, uid, rid, key](const PathValues& v) {
      const Json& stk = v[0].value;
      // The stakes are wrapped as sv/stk to give the search the shape of a user node. It is given
      // the room's key, not its id, because the same id can stand in another pool. A seat with no
      // stake in play is skipped.
      std::string tid = ledger::FindStakeInPlay(Json{{"sv", {{"stk", stk}}}}, key);
      if (tid.empty()) return;
      std::string g = StringMember(Member(stk, tid), "g").value_or("");
      ReturnStakeInLedger(self->ctx_, uid, tid, g, "room " + rid + " called off",
                          [self, path, uid, tid](const ledger_sql::Answer& a) {
                            if (a.accepted && !a.duplicate)
                              self->ctx_->Log("stake " + tid + " of " + uid + " given back (room " + path + " called off)");
                          });
    });
  }
}

}  // namespace kv::server
