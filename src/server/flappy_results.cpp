/*
 * Follows each started Flappy table from its start until its pot is paid out or its stakes are
 * given back. Database watchers, a periodic Tick and a Rescan of stored records all lead into the
 * same chain: register the duel, seal the stakes, check the reports, decide, pay, mark as paid.
 * The stage is kept in the duel's record, and a later step starts from what is stored there, so a
 * chain that was cut off can be resumed. In memory, duels_ holds the duels being followed, with
 * the deciding and paying flags that keep two runs of a step from overlapping. Money moves in the
 * ledger of record first and is then mirrored in the tree.
 */
#include "server/flappy_results.h"

#include <algorithm>

#include "flappy/core/flappy_flight.h"
#include "platform/db/database.h"
#include "platform/schema.h"
#include "server/ledger.h"
#include "server/ledger_record.h"
#include "server/reads.h"
#include "server/room_key.h"
#include "server/spins.h"
#include "server/table_terms.h"
#include "server/user_tx.h"

namespace kv::server {

// Named, not anonymous: a unity build puts this file beside the other units' helpers.
namespace flappy_duel {

namespace sch = kv::schema;
namespace fl = kv::schema::flappy;

const std::string kStartedFlag(sch::room::kStarted);

// The duel's record lives apart from the room node. Its "st" goes from "a" (registered) to "d"
// (decided) to "p" (paid); "u" holds the players, "a" the stake, "ts" the start, "fr" the start of
// the force wait, "w" the result, "sc" the scores and "end" the time of the decision.
std::string DuelPath(const std::string& rid) { return std::string(fl::kDuels) + "/" + rid; }
std::string RoomPath(const std::string& rid) { return sch::PrivateRoomPath(rid); }
// This key ties the duel to its stakes and forms the idempotency keys of sealing and payout, so it
// has to come out the same on each run for one room.
std::string KeyOf(const std::string& rid) { return RoomKeyOfPath(RoomPath(rid)).value_or(""); }

// OnStarted and Rescan ask this before they call Register, which does not test the game itself. A
// room that is missing reads as null and is refused.
bool IsFlappyTable(const Json& node) {
  auto terms = TableTermsOf(node);
  return node.is_object() && terms && terms->game == 1;
}

// Ids are later joined into database paths, so entries that are not usable as a key are left out.
// The order is kept, because Decide pairs position i with scoreboard i.
std::vector<std::string> Uids(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& u : list)
    if (u.is_string() && SafeKey(u.get<std::string>())) out.push_back(u.get<std::string>());
  return out;
}

// The tap log of a g_p entry; nullopt (with the reason) when it is not one.
std::optional<std::vector<int64_t>> TapLog(const Json& entry, std::string* why) {
  const Json& t = Member(entry, fl::kTaps);
  std::vector<int64_t> taps;
  if (t.is_null()) return taps;  // no tap at all
  if (!t.is_array()) {
    *why = kv::flappy::FaultText(kv::flappy::TapLogFault::kNotAList);
    return std::nullopt;
  }
  // The length is tested before any entry is converted, so an oversized list is refused without
  // being walked.
  if (static_cast<int64_t>(t.size()) > kv::flappy::MaxTaps({})) {
    *why = kv::flappy::FaultText(kv::flappy::TapLogFault::kTooMany);
    return std::nullopt;
  }
  for (const auto& v : t) {
    // One entry that is not a whole number rejects the log as a whole; a partial log would replay
    // to a different flight.
    auto ms = AsInt(v);
    if (!ms) {
      *why = kv::flappy::FaultText(kv::flappy::TapLogFault::kNotWhole);
      return std::nullopt;
    }
    taps.push_back(*ms);
  }
  return taps;
}

}  // namespace flappy_duel

using namespace flappy_duel;

FlappyResults::FlappyResults(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) {}

// Works from its arguments alone and writes nothing to the database. A seat counts when three
// numbers agree: the reported score, the scoreboard's final score and the score the server gets by
// replaying the taps. With a report of 12, a final score of 12 and a replay of 11, the seat is not
// counted and the reason goes into why.
Json FlappyResults::Decide(const std::string& rid, const Json& node, const std::vector<std::string>& uids,
                           std::vector<SeatScore>* out) {
  std::vector<SeatScore> seats(uids.size());
  // The seed depends on the room id alone, so a decision repeated after a restart replays against
  // the same pipes.
  uint64_t seed = kv::flappy::PipeSeedOf(rid);
  const Json& boards = Member(node, fl::kScores);
  for (size_t i = 0; i < uids.size(); ++i) {
    SeatScore& s = seats[i];
    auto report = AsInt(Member(Member(node, fl::kReports), uids[i]));
    if (!report) {
      s.why = "no final score reported";
      continue;
    }
    s.reported = true;
    // Scoreboards may be stored as an array or as an object with the keys "0", "1" and so on. An
    // array that is too short gives null, which then fails the final score test. The conditional
    // yields a temporary, kept alive by the reference until the end of this pass.
    const Json& entry = boards.is_array() ? (i < boards.size() ? boards[i] : Json()) : Member(boards, std::to_string(i));
    auto final_score = IntMember(entry, fl::kFinal);
    if (!final_score || *final_score != *report) {
      s.why = "the reported score " + std::to_string(*report) + " is not the final score of the scoreboard";
      continue;
    }
    std::string why;
    auto taps = TapLog(entry, &why);
    if (!taps) {
      s.why = why;
      continue;
    }
    auto replay = kv::flappy::Replay(seed, *taps);
    if (!replay.ok()) {
      s.why = kv::flappy::FaultText(replay.fault);
      continue;
    }
    if (replay.score != *report) {
      s.why = "reported " + std::to_string(*report) + " but the taps replay to " + std::to_string(replay.score);
      continue;
    }
    s.counted = true;
    s.score = replay.score;
  }
  int best = -1;
  bool tie = false;
  // Only counted seats compete. Scores 9, 9, 12 first set the tie and then clear it when 12 takes
  // the lead; 7, 9, 9 end in a tie. Starting from best = -1 lets a counted score of 0 win.
  for (size_t i = 0; i < seats.size(); ++i) {
    if (!seats[i].counted) continue;
    if (best < 0 || seats[i].score > seats[static_cast<size_t>(best)].score) {
      best = static_cast<int>(i);
      tie = false;
    } else if (seats[i].score == seats[static_cast<size_t>(best)].score) {
      tie = true;
    }
  }
  if (out) *out = seats;
  // No counted seat and a shared best score both give status 0, a draw. One counted seat is enough
  // to win when the others were not counted.
  if (best < 0 || tie) return {{std::string(fl::kResultStatus), 0}};
  return {{std::string(fl::kResultStatus), 1}, {std::string(fl::kWinner), uids[static_cast<size_t>(best)]}};
}

// The object must already be owned by a shared_ptr, since shared_from_this throws otherwise; it
// therefore cannot be called from the constructor. The watchers hold that pointer and so keep the
// object alive.
void FlappyResults::Start() {
  auto self = shared_from_this();
  const std::string node = std::string(sch::kPrivateRooms) + "/{rid}/";
  ctx_->OnWrite(node + kStartedFlag, [self](const kv::db::Change& c) {
    if (c.after == Json(true)) self->OnStarted(c.params.at("rid"));
  });
  ctx_->OnWrite(node + std::string(fl::kReports) + "/{uid}", [self](const kv::db::Change& c) {
    // Removing a report also counts as a write, so null is filtered out here and in the force
    // watcher.
    if (!c.after.is_null()) self->OnReport(c.params.at("rid"), false);
  });
  ctx_->OnWrite(node + std::string(fl::kForce), [self](const kv::db::Change& c) {
    if (!c.after.is_null()) self->OnReport(c.params.at("rid"), true);
  });
}

// Resumes duels from their stored stage, then registers started tables that have no record. Both
// lists are read together because the second loop looks up each room among the duels.
void FlappyResults::Rescan() {
  auto self = shared_from_this();
  ReadPaths(ctx_, {std::string(fl::kDuels), std::string(sch::kPrivateRooms)}, [self](const PathValues& v) {
    const Json& duels = v[0].value;
    if (duels.is_object()) {
      for (auto it = duels.begin(); it != duels.end(); ++it) {
        if (!SafeKey(it.key()) || !it.value().is_object()) continue;
        auto st = StringMember(it.value(), "st").value_or("");
        if (st == "p") continue;
        Duel& d = self->duels_[it.key()];
        d.uids = Uids(Member(it.value(), "u"));
        d.started_ms = IntMember(it.value(), "ts").value_or(self->ctx_->Now());
        d.first_report_ms = IntMember(it.value(), "fr").value_or(0);
        // A decided duel is paid from its stored result and not decided again, so the outcome
        // cannot change across a restart.
        if (st == "d") {
          self->Pay(it.key(), it.value());
        } else {
          // Sealing may have been cut off halfway. Stakes already in play are skipped in
          // SealStakes, so repeating it for all players is fine.
          self->SealStakes(it.key(), d.uids);
          self->OnReport(it.key(), false);
        }
      }
    }
    const Json& rooms = v[1].value;
    if (!rooms.is_object()) return;
    for (auto it = rooms.begin(); it != rooms.end(); ++it) {
      if (!SafeKey(it.key()) || Member(it.value(), kStartedFlag) != Json(true) || !IsFlappyTable(it.value())) continue;
      // A record in any stage rules the room out, including "p"; otherwise a room node that
      // outlives its duel would be registered again.
      if (!Member(duels, it.key()).is_null()) continue;
      self->Register(it.key(), it.value());
    }
  });
}

// Gathers the ids first and acts afterwards, because Check and Pay can lead to Finished, which
// erases from duels_ and would upset a loop still running over it.
void FlappyResults::Tick() {
  int64_t now = ctx_->Now();
  std::vector<std::string> due, retry;
  for (auto& [rid, d] : duels_) {
    if (d.deciding || d.paying) continue;
    // A record kept in memory means the duel was decided and an earlier payout did not finish, so
    // only the payment is repeated.
    if (!d.record.is_null()) {
      retry.push_back(rid);
      continue;
    }
    // If kForceWaitMs were 10000 and first_report_ms 50000, a forced duel would be due from 60000
    // on. A duel past kDuelLimitMs is due without any force.
    bool forced_due = d.forced && d.first_report_ms > 0 && now >= d.first_report_ms + kForceWaitMs;
    bool stale = d.started_ms > 0 && now >= d.started_ms + kDuelLimitMs;
    if (forced_due || stale) due.push_back(rid);
  }
  for (const auto& rid : due) {
    duels_[rid].forced = true;
    Check(rid);
  }
  // Pay stores its argument into the same entry it is taken from here. Json's assignment takes its
  // right side by value, so this self-assignment keeps the content.
  for (const auto& rid : retry) Pay(rid, duels_[rid].record);
}

void FlappyResults::OnStarted(const std::string& rid) {
  if (!SafeKey(rid) || duels_.count(rid)) return;
  auto self = shared_from_this();
  ReadPaths(ctx_, {RoomPath(rid), DuelPath(rid)}, [self, rid](const PathValues& v) {
    // duels_ is looked at again because another call may have registered the room while the read
    // was under way.
    if (!IsFlappyTable(v[0].value) || self->duels_.count(rid)) return;
    if (!v[1].value.is_null()) {
      // registered by an earlier instance: the rescan finishes it
      return;
    }
    self->Register(rid, v[0].value);
  });
}

// Puts the duel in memory at once, then stores its record. Stakes are sealed only after that
// commit, so a sealed stake has a record from which Rescan can continue.
void FlappyResults::Register(const std::string& rid, const Json& node) {
  auto ids = SeatedIds(node);
  auto terms = TableTermsOf(node);
  if (ids.size() < 2 || !terms) {
    ctx_->Log("Flappy table " + rid + " started with fewer than two players; not followed");
    return;
  }
  Duel& d = duels_[rid];
  d.uids = ids;
  d.started_ms = ctx_->Now();
  Json rec = {{"u", ids}, {"a", terms->stake}, {"ts", d.started_ms}, {"st", "a"}};
  auto self = shared_from_this();
  ctx_->Ref(DuelPath(rid))
      .RunTransaction(
          [rec](const Json& cur) -> std::optional<Json> {
            // The first registration wins: an existing record is left alone, with its original
            // start time and players.
            if (!cur.is_null()) return std::nullopt;
            return rec;
          },
          [self, rid, ids](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot&) {
            self->ctx_->Post([self, rid, ids, e, committed] {
              if (!committed) {
                // kAborted is the outcome of the transaction function declining, here because a
                // record exists, so it is not logged as an error.
                if (e && e.code != kv::db::Error::kAborted)
                  self->ctx_->Log("Flappy duel " + rid + " not registered: " + e.message);
                return;
              }
              // When CountCommit answers true the step stops with the record stored and nothing
              // after it done. What follows must therefore be recoverable from the record.
              if (self->ctx_->CountCommit()) return;
              self->ctx_->Log("Flappy duel " + rid + " started with " + std::to_string(ids.size()) + " players");
              self->SealStakes(rid, ids);
              self->OnReport(rid, false);  // reports may have come first
            });
          });
}

// Each player is handled separately, so one missing stake does not hold up the others. The order
// is ledger first, tree second: the tree is marked only for a stake the ledger has accepted.
void FlappyResults::SealStakes(const std::string& rid, const std::vector<std::string>& uids) {
  std::string key = KeyOf(rid);
  for (const auto& uid : uids) {
    auto self = shared_from_this();
    // The table's held stake is taken into the duel's pot in the ledger of record, then
    // marked in play in the tree.
    ReadPaths(ctx_, {std::string(sch::kUsers) + "/" + uid + "/sv/stk"}, [self, rid, key, uid](const PathValues& v) {
      if (v[0].failed) return self->ctx_->Log("Flappy duel " + rid + ": stakes of " + uid + " unreadable");
      // The ledger helpers expect a user node, so one is built around just the stakes that were
      // read, sparing a read of the whole user.
      Json user = {{"sv", {{"stk", v[0].value}}}};
      if (!ledger::FindStakeInPlay(user, key).empty()) return;
      std::string tid = ledger::FindStakeForRoom(user, rid, 0);
      if (tid.empty()) return self->ctx_->Log("Flappy duel " + rid + ": " + uid + " has no stake in play: no held stake of the table");
      ledger_sql::MoneyRequest r;
      r.op = ledger_sql::Op::kSeal;
      r.uid = uid;
      // The same room and player give the same idempotency key on each attempt, while the
      // transaction id below is new each time; it is the key that identifies a repeated request.
      r.idem = "seal/" + key + "/" + uid;
      r.tid = self->ctx_->NewTid();
      r.stake = tid;
      r.room_key = key;
      r.room_id = rid;
      ApplyInLedger(self->ctx_, std::move(r), [self, rid, key, uid](const ledger_sql::Answer& a) {
        if (!a.accepted) return self->ctx_->Log("Flappy duel " + rid + ": " + uid + " has no stake in play: " + a.reason);
        // The tree marks the stake named in the ledger's answer, not the one found in the tree
        // before asking.
        std::string sealed = a.stake;
        RunUserTransaction(
            self->ctx_, uid, [sealed, rid, key](const Json& user) { return ledger::SealStake(user, sealed, rid, key); },
            [self, rid, uid](bool committed, const ledger::Outcome& o) {
              if (committed) self->ctx_->Log("stake " + o.stake_tid + " of " + uid + " in play in Flappy duel " + rid);
            });
      });
    });
  }
}

void FlappyResults::OnReport(const std::string& rid, bool forced) {
  if (!SafeKey(rid)) return;
  auto it = duels_.find(rid);
  if (it == duels_.end()) {
    // Not followed (yet): a started table the registration has not reached, or not a duel.
    if (forced) OnStarted(rid);
    return;
  }
  Duel& d = it->second;
  if (forced) d.forced = true;
  // The start of the force wait is set once, by whichever call comes first: a report, a force or
  // the call made after registration.
  if (d.first_report_ms == 0) {
    d.first_report_ms = ctx_->Now();
    int64_t at = d.first_report_ms;
    // The stored time is written only when there is none, so one left by an earlier run stays. The
    // outcome is ignored because the value in memory serves this run.
    ctx_->Ref(DuelPath(rid) + "/fr").RunTransaction(
        [at](const Json& cur) -> std::optional<Json> {
          if (!cur.is_null()) return std::nullopt;
          return Json(at);
        },
        [](const kv::db::Error&, bool, const kv::db::DataSnapshot&) {});
  }
  Check(rid);
}

// Reads room and record afresh and decides whether the duel is ripe. The deciding flag is held
// during the read, so reports arriving together do not start several decisions.
void FlappyResults::Check(const std::string& rid) {
  auto it = duels_.find(rid);
  if (it == duels_.end() || it->second.deciding || it->second.paying) return;
  it->second.deciding = true;
  auto self = shared_from_this();
  ReadPaths(ctx_, {RoomPath(rid), DuelPath(rid)}, [self, rid](const PathValues& v) {
    auto it = self->duels_.find(rid);
    if (it == self->duels_.end()) return;
    Duel& d = it->second;
    // Cleared before any return below, so that a failed read leaves the duel open to the next
    // report or Tick. Conclude sets it again for its own transaction.
    d.deciding = false;
    if (v[0].failed || v[1].failed) return;
    const Json& rec = v[1].value;
    std::string st = StringMember(rec, "st").value_or("");
    // The decision is already stored, so that one is paid whatever the room node now says.
    if (st == "d") return self->Pay(rid, rec);
    if (st != "a") return;
    d.uids = Uids(Member(rec, "u"));
    const Json& node = v[0].value;
    size_t reported = 0;
    for (const auto& uid : d.uids)
      if (!Member(Member(node, fl::kReports), uid).is_null()) ++reported;
    // An empty player list would satisfy 0 == 0, hence the extra test. With two players and one
    // report the duel waits for the force time or the limit.
    bool all = !d.uids.empty() && reported == d.uids.size();
    int64_t now = self->ctx_->Now();
    if (d.first_report_ms == 0) d.first_report_ms = IntMember(rec, "fr").value_or(0);
    bool force_due = d.forced && d.first_report_ms > 0 && now >= d.first_report_ms + kForceWaitMs;
    bool stale = now >= d.started_ms + kDuelLimitMs;
    if (!all && d.forced && !force_due && !stale)
      self->ctx_->Log("Flappy duel " + rid + ": forced result waits for the reports until " +
                      std::to_string(d.first_report_ms + kForceWaitMs));
    if (all || force_due || stale) self->Conclude(rid, node);
  });
}

// Stores the result before any money moves, so that a repeated payout works from a fixed winner.
void FlappyResults::Conclude(const std::string& rid, const Json& node) {
  Duel& d = duels_[rid];
  d.deciding = true;
  std::vector<SeatScore> seats;
  Json w = Decide(rid, node, d.uids, &seats);
  Json scores = Json::array();
  for (size_t i = 0; i < seats.size(); ++i) {
    // Uncounted seats get null, which keeps the scores lined up with the players and tells them
    // apart from a real 0.
    scores.push_back(seats[i].counted ? Json(seats[i].score) : Json());
    if (!seats[i].counted)
      ctx_->Log("Flappy duel " + rid + ": score of " + d.uids[i] + " not counted: " + seats[i].why);
  }
  int64_t now = ctx_->Now();
  auto self = shared_from_this();
  ctx_->Ref(DuelPath(rid))
      .RunTransaction(
          [w, scores, now](const Json& cur) -> std::optional<Json> {
            if (cur.is_null()) return Json();  // not cached yet: run again on the stored value
            // Only the step from "a" to "d" is allowed, so a decision that is already stored
            // cannot be replaced.
            if (!cur.is_object() || StringMember(cur, "st").value_or("") != "a") return std::nullopt;
            Json n = cur;
            n["st"] = "d";
            n["w"] = w;
            n["sc"] = scores;
            n["end"] = now;
            return n;
          },
          [self, rid](const kv::db::Error& e, bool, const kv::db::DataSnapshot& snap) {
            Json rec = snap.Value();
            self->ctx_->Post([self, rid, e, rec] {
              auto it = self->duels_.find(rid);
              if (it != self->duels_.end()) it->second.deciding = false;
              // An abort is let through: the record may already be decided, and the test of "st"
              // below then sends that stored result to Pay.
              if (e && e.code != kv::db::Error::kAborted) {
                self->ctx_->Log("Flappy duel " + rid + " not decided: " + e.message + "; retried");
                return;
              }
              if (StringMember(rec, "st").value_or("") != "d") return;
              if (self->ctx_->CountCommit()) return;
              const Json& w = Member(rec, "w");
              self->ctx_->Log("Flappy duel " + rid + " decided: " +
                              (IntMember(w, fl::kResultStatus) == 1 ? "won by " + StringMember(w, fl::kWinner).value_or("")
                                                                     : std::string("a draw")));
              self->Pay(rid, rec);
            });
          });
}

// Each failure on the way clears paying but leaves d.record set, which is what makes Tick call
// this again. A repeat relies on the ledger's idempotency keys and on stakes in play being looked
// up anew.
void FlappyResults::Pay(const std::string& rid, const Json& record) {
  Duel& d = duels_[rid];
  if (d.paying) return;
  d.paying = true;
  d.record = record;
  d.uids = Uids(Member(record, "u"));
  const Json w = Member(record, "w");
  std::string key = KeyOf(rid);
  auto self = shared_from_this();
  // The phones learn the result first; it is the record's and stays the same on a re-run.
  ctx_->Ref(RoomPath(rid) + "/" + std::string(fl::kResult)).SetValue(w);
  std::string winner = IntMember(w, fl::kResultStatus) == 1 ? StringMember(w, fl::kWinner).value_or("") : "";
  std::vector<std::string> others;
  for (const auto& u : d.uids)
    if (u != winner) others.push_back(u);
  // The fee list takes slot 0, so the stakes of player i are found at v[i + 1] below.
  std::vector<std::string> paths{"conf/wd_amt/feelist"};
  for (const auto& u : d.uids) paths.push_back(std::string(sch::kUsers) + "/" + u + "/sv/stk");
  ReadPaths(ctx_, paths, [self, rid, key, winner, others](const PathValues& v) {
    bool failed = false;
    // A failed read must not pass for a player without a stake, so one failure postpones the whole
    // payout.
    for (const auto& pv : v) failed = failed || pv.failed;
    if (failed) {
      self->ctx_->Log("payout of Flappy duel " + rid + " postponed: a stake could not be read");
      self->duels_[rid].paying = false;
      return;
    }
    const auto& uids = self->duels_[rid].uids;
    if (winner.empty()) {
      // a draw: every stake in play goes back from the duel's pot in the ledger of record
      auto left = std::make_shared<size_t>(uids.size() + 1);
      auto failed_any = std::make_shared<bool>(false);
      auto one_done = [self, rid, left, failed_any] {
        if (--*left == 0) self->AllDone(rid, *failed_any);
      };
      for (size_t i = 0; i < uids.size(); ++i) {
        std::string uid = uids[i];
        std::string tid = ledger::FindStakeInPlay(Json{{"sv", {{"stk", v[i + 1].value}}}}, key);
        // No stake in play means there is nothing to give back, for example because an earlier run
        // did it, so the player counts as done.
        if (tid.empty()) {
          one_done();
          continue;
        }
        ReturnStakeInLedger(
            self->ctx_, uid, tid, rid, "Flappy duel " + rid + " drawn",
            [self, rid, uid, tid, one_done](const ledger_sql::Answer& a) {
              if (a.accepted && !a.duplicate)
                self->ctx_->Log("stake " + tid + " of " + uid + " given back: Flappy duel " + rid + " drawn");
              one_done();
            },
            [failed_any, one_done] {
              *failed_any = true;
              one_done();
            });
      }
      one_done();
      return;
    }
    const Json feelist = v[0].value;
    int64_t def = self->ctx_->settings().fee_percent_default;
    std::string own;
    for (size_t i = 0; i < uids.size(); ++i)
      if (uids[i] == winner) own = ledger::FindStakeInPlay(Json{{"sv", {{"stk", v[i + 1].value}}}}, key);
    // the pot is paid from what the stakes put into it in the ledger of record
    ledger_sql::MoneyRequest r;
    r.op = ledger_sql::Op::kWin;
    r.uid = winner;
    // One key per room, so a retried payout asks for the same win and not a second one.
    r.idem = "win/" + key;
    r.tid = self->ctx_->NewTid();
    r.room_key = key;
    // The percentage depends on the size of the pot, which the ledger knows when it pays, so a
    // function is passed in place of a number.
    r.fee_percent = [feelist, def](int64_t pot) { return ledger::FeePercent(feelist, pot, def); };
    ApplyInLedger(self->ctx_, std::move(r), [self, rid, key, winner, others, own](const ledger_sql::Answer& a) {
      if (!a.accepted) {
        self->ctx_->Log("payout of Flappy duel " + rid + " to " + winner + " not made (" + a.reason + ")");
        // a pot the ledger will never pay (nothing was staked into it) is done with
        if (a.refusal == ledger::LedgerRefusal::kAlreadyPaid || a.refusal == ledger::LedgerRefusal::kNoStakeInPlay)
          return self->SettleInTree(rid, key, others);
        self->duels_[rid].paying = false;
        return;
      }
      // The ledger answers with the net amount and the fee; 190 paid and a fee of 10 make a pot of
      // 200.
      int64_t pot = a.amount + a.fee;
      // Balances, win, fee, transaction and the winner's own stake go out in one update from the
      // root. The paths are built from the room key and the ledger's answer, so a repeat with the
      // same answer writes the same places.
      Json u = Json::object();
      AddBalances(u, winner, a);
      std::string sv = sch::UserMember(winner, "sv") + "/";
      u[sv + "won/" + key] = a.tid;
      u[sv + "fee/" + key] = a.fee;
      Json rec = ledger::TxnRecord(winner, a.amount, ledger::kTypeWin, "bl", a.winnings, a.t, rid, "");
      for (auto m = rec.begin(); m != rec.end(); ++m) u[sch::TransactionPath(a.tid) + "/" + m.key()] = m.value();
      if (!own.empty()) {
        u[sv + "stk/" + own + "/st"] = ledger::kSettled;
        u["srv/hs/" + own] = nullptr;
      }
      self->ctx_->Ref("").UpdateChildren(u);
      if (!a.duplicate)
        self->ctx_->Log("Flappy duel " + rid + ": " + winner + " paid " + std::to_string(a.amount) + " of a pot of " +
                        std::to_string(pot) + " (fee " + std::to_string(a.fee) + ")");
      self->SettleInTree(rid, key, others);
    }, [self, rid, winner] {
      self->ctx_->Log("payout of Flappy duel " + rid + " to " + winner + " not made; retried");
      self->duels_[rid].paying = false;
    });
  });
}

// The losers' stakes, settled in the ledger with the pot's payout, are closed in the tree.
void FlappyResults::SettleInTree(const std::string& rid, const std::string& key, const std::vector<std::string>& others) {
  // With nobody else to settle, the countdown below would never reach zero, so the duel is
  // finished directly.
  if (others.empty()) return Finished(rid);
  auto self = shared_from_this();
  auto left = std::make_shared<size_t>(others.size());
  auto failed = std::make_shared<bool>(false);
  for (const auto& uid : others) {
    RunUserTransaction(
        ctx_, uid,
        [key](const Json& user) {
          std::string tid = ledger::FindStakeInPlay(user, key);
          if (tid.empty()) return ledger::Decline(ledger::LedgerRefusal::kNoStakeInPlay, "no stake in play");
          return ledger::SettleStake(user, tid);
        },
        [self, rid, left, failed](bool committed, const ledger::Outcome& o) {
          // A missing stake in play is not a failure: it may have been closed by an earlier run,
          // and counting it would make the retries endless.
          if (!committed && o.refusal != ledger::LedgerRefusal::kNoStakeInPlay) *failed = true;
          if (--*left == 0) self->AllDone(rid, *failed);
        });
  }
}

void FlappyResults::AllDone(const std::string& rid, bool failed) {
  if (!failed) return Finished(rid);
  ctx_->Log("Flappy duel " + rid + ": a stake could not be closed; retried");
  // The record stays in memory, so the next Tick sees a decided duel that is not being paid and
  // starts Pay again.
  duels_[rid].paying = false;
}

// Writing "p" is the last stored step. Matches are counted and the entry dropped only once that
// write has succeeded; if it fails, the payout is run again from the top.
void FlappyResults::Finished(const std::string& rid) {
  auto self = shared_from_this();
  ctx_->Ref(DuelPath(rid) + "/st").SetValue(Json("p"), [self, rid](const kv::db::Error& e) {
    self->ctx_->Post([self, rid, e] {
      if (e) {
        self->ctx_->Log("Flappy duel " + rid + " not marked paid: " + e.message);
        self->duels_[rid].paying = false;
        return;
      }
      // The players are read from the entry, so this has to come before the erase.
      for (const auto& uid : self->duels_[rid].uids) CountMatchPlayed(self->ctx_, uid, KeyOf(rid), 0);
      self->duels_.erase(rid);
      self->ctx_->Log("Flappy duel " + rid + " settled");
      self->ctx_->metrics().MatchFinished("flappy", self->ctx_->Now());
    });
  });
}

}  // namespace kv::server
