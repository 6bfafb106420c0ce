// Restarts of the server functions in the middle of their work.
#include <algorithm>
#include <random>
#include <set>

#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

class RestartWorld : public ServerWorld {};

TEST_F(RestartWorld, RestartInTheMiddleOfABatchLosesAndDuplicatesNothing) {
  std::vector<Phone*> users;
  for (int i = 0; i < 4; ++i) users.push_back(&AddPhone("u" + std::to_string(i), 100));
  world.RunFor(0.3);
  // the process dies right after its 5th commit, before that commit's follow-up
  server.CrashAfterCommits(5);
  std::map<std::string, std::vector<std::string>> keys;
  for (int k = 0; k < 4; ++k)
    for (Phone* p : users) {
      keys[p->uid].push_back(Push(*p, "gm_rq", {{"a", -30}, {"v", 12}}));
      world.Step(1.0 / 30);
    }
  world.RunFor(1);
  ASSERT_FALSE(server.Running());
  auto mid = server.Reconcile();
  EXPECT_GT(mid.unanswered, 0);
  // the last movement is committed in the ledger and not yet in the tree
  EXPECT_FALSE(mid.ok);
  EXPECT_TRUE(std::any_of(mid.problems.begin(), mid.problems.end(), [](const std::string& p) {
    return p.rfind("tree against ledger: chips of", 0) == 0;
  })) << mid.Summary();
  // balances, stakes and credits agree in the tree even mid-way: each answer is
  // written together with its balance and stake record
  EXPECT_EQ(mid.credits, mid.balances + mid.stakes + mid.fees);

  server.Restart();
  world.RunFor(2);
  std::set<std::string> tids;
  for (Phone* p : users) {
    int accepted = 0, refused = 0;
    for (const auto& key : keys[p->uid]) {
      Json r = Record(*p, "gm_rq", key);
      ASSERT_TRUE(r.contains("s")) << p->uid << "/" << key;
      if (r["s"] == 1) {
        ++accepted;
        EXPECT_TRUE(tids.insert(r["tid"].get<std::string>()).second);
        EXPECT_EQ(Read("wa_txn/" + r["tid"].get<std::string>() + "/a"), -30);
      } else {
        ++refused;
      }
    }
    EXPECT_EQ(accepted, 3) << p->uid;
    EXPECT_EQ(refused, 1) << p->uid;
    EXPECT_EQ(Chips(*p), 10);
  }
  auto after = server.Reconcile();
  EXPECT_TRUE(after.ok) << after.Summary();
  EXPECT_EQ(after.outbox_pending, 0);
  EXPECT_EQ(after.stakes, 4 * 90);

  // another restart (every trigger of the rescan fires again) changes nothing
  size_t records = Read("wa_txn").size();
  server.Restart();
  world.RunFor(1);
  EXPECT_EQ(Read("wa_txn").size(), records);
  for (Phone* p : users) EXPECT_EQ(Chips(*p), 10);
  ExpectReconciled();
}

// The process is killed at random points: right after a movement's SQL commit (before
// its answer reaches the tree), or with requests still queued. Stakes, give-backs,
// refunds and operator credits go through the ledger of record; after each restart
// nothing is lost or doubled and the ledger and the tree agree.
TEST_F(RestartWorld, KilledBetweenTheLedgerAndTheTreeAtRandomPointsLosesAndDoublesNothing) {
  std::vector<Phone*> users;
  for (int i = 0; i < 3; ++i) users.push_back(&AddPhone("r" + std::to_string(i), 200));
  std::mt19937 rng(20270101);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sent;  // uid -> (queue, key)
  int restarts = 0;
  for (int round = 0; round < 12; ++round) {
    server.CrashAfterCommits(static_cast<int>(rng() % 5));
    server.OperatorCredit(users[round % users.size()]->uid, 5);
    for (Phone* p : users) {
      // a stake; every other round, the refund of the user's newest held stake
      sent[p->uid].push_back({"gm_rq", Push(*p, "gm_rq", {{"a", -10}, {"v", 12}})});
      Json stk = Read("cash_users/" + p->uid + "/sv/stk");
      std::string held;
      int64_t newest = -1;
      for (auto it = stk.begin(); stk.is_object() && it != stk.end(); ++it)
        if (it.value().value("st", "") == "h" && it.value().value("t", int64_t{0}) > newest) {
          newest = it.value().value("t", int64_t{0});
          held = it.key();
        }
      if (round % 2 == 1 && !held.empty()) sent[p->uid].push_back({"ref_rq", Push(*p, "ref_rq", {{"tid", held}})});
      world.Step(1.0 / 60);
    }
    world.RunFor(0.5);
    if (!server.Running()) {
      ++restarts;
      server.Restart();
    }
    world.RunFor(0.5);
  }
  ASSERT_TRUE(server.Running());
  world.RunFor(1);
  EXPECT_GE(restarts, 6);
  std::set<std::string> tids;
  int64_t total = 0, refunds = 0;
  for (Phone* p : users) {
    int64_t expect = 0;
    for (const auto& [queue, key] : sent[p->uid]) {
      Json r = Record(*p, queue, key);
      ASSERT_TRUE(r.contains("s")) << p->uid << " " << queue << "/" << key;
      if (r["s"] != 1) continue;
      std::string tid = r["tid"].get<std::string>();
      EXPECT_TRUE(tids.insert(tid).second) << "answered twice with " << tid;
      int64_t a = Read("wa_txn/" + tid + "/a").get<int64_t>();
      EXPECT_EQ(a, queue == "gm_rq" ? -10 : 10);
      refunds += queue == "ref_rq";
      expect += a;
    }
    auto b = server.ledger()->Balances(p->uid);
    // the starting chips and the credits that were made (the ledger's own total for the user)
    expect += server.ledger()->CreditedTo(p->uid);
    EXPECT_EQ(Chips(*p), expect) << p->uid;
    EXPECT_EQ(b.chips, expect) << p->uid;
    total += server.ledger()->CreditedTo(p->uid);
  }
  // each user's 200, and a credit of 5 for every round whose credit was committed
  EXPECT_EQ((total - 600) % 5, 0);
  EXPECT_GT(total, 600);
  EXPECT_GT(refunds, 0);
  ExpectReconciled();
  // one more restart changes nothing
  size_t records = Read("wa_txn").size();
  server.Restart();
  world.RunFor(1);
  EXPECT_EQ(Read("wa_txn").size(), records);
  ExpectReconciled();
}

TEST_F(RestartWorld, RestartBetweenClaimAndPayoutPaysExactlyOnce) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd21");
  auto sim = Play(m, 9);
  ASSERT_TRUE(sim.decided);
  Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
  server.CrashAfterCommits(0);  // dies right after the payout is claimed for the room
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  world.RunFor(0.5);
  ASSERT_FALSE(server.Running());
  EXPECT_EQ(Read(RoomRecord(m.path) + "/st"), "w");
  EXPECT_EQ(Winnings(winner), 0);
  EXPECT_FALSE(Record(winner, "w_rq", claim).contains("s"));

  server.Restart();
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  world.RunFor(0.5);
  EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1);
  EXPECT_EQ(Winnings(winner), 18);
  server.Restart();
  world.RunFor(0.5);
  EXPECT_EQ(Winnings(winner), 18);
  ExpectReconciled();
}

// The process dies right after the win is paid in the ledger, before the tree shows it
// and before the other seats' stakes: the next instance finds the win already paid,
// pays nothing more, writes the win to the tree and goes on to settle the loser's stake.
TEST_F(RestartWorld, RestartRightAfterTheWinIsPaidSettlesTheOtherStakeOnce) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd23");
  auto sim = Play(m, 9);
  ASSERT_TRUE(sim.decided);
  size_t winner_seat = static_cast<size_t>(SeatOfWinner(sim));
  Phone& winner = *m.seats[winner_seat].phone;
  Phone& loser = *m.seats[1 - winner_seat].phone;
  server.CrashAfterCommits(2);  // the room's claim, then the winner's payout
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  world.RunFor(0.5);
  ASSERT_FALSE(server.Running());
  // paid in the ledger of record; the tree is written by the next instance
  EXPECT_EQ(server.ledger()->Balances(winner.uid).winnings, 18);
  EXPECT_EQ(Winnings(winner), 0);
  std::string loser_stake = "cash_users/" + loser.uid + "/sv/stk/" + m.stake_tid[loser.uid] + "/st";
  EXPECT_EQ(Read(loser_stake), "p");

  server.Restart();
  world.RunFor(1);
  EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1);
  EXPECT_EQ(Winnings(winner), 18);
  EXPECT_EQ(Read(loser_stake), "s");
  EXPECT_FALSE(server.Log().Contains("retried later"));
  ExpectReconciled();
}

TEST_F(RestartWorld, MatchRecordsWrittenWhileStoppedAreTakenUp) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd22");
  Play(m, 4, 6);
  server.Stop();
  // a couple of records land while no instance runs (fewer than the three mvt keeps)
  auto sim = Play(m, 4, 8);
  server.Start();
  world.RunFor(0.5);
  sim = Play(m, 4);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1) << Record(winner, "w_rq", claim).dump();
  // the restarted instance knew the faces already issued: no seat forfeited, no chunk issued twice
  EXPECT_FALSE(server.Log().Contains("broke the replay"));
  ExpectReconciled();
}

// A seat goes quiet in its turn; the other phone reports the lapse once (its clock then
// stops) and the instance that armed the check stops before the turn limit. The next
// instance still lists the quiet seat when the limit has passed, and the other is paid.
// Run with the report reaching the old instance, and with it written while none runs.
TEST_F(RestartWorld, AQuietSeatStillDepartsWhenTheInstanceRestartsBeforeItsTurnLimit) {
  for (bool report_while_stopped : {false, true}) {
    SCOPED_TRACE(report_while_stopped);
    std::string u = report_while_stopped ? "x" : "y";
    Phone& a = AddPhone("ua" + u, 100);
    Phone& b = AddPhone("ub" + u, 100);
    Match m = StartPublicMatch({&a, &b}, 10, std::string("0123456789abcdef0123456789abcd4") + (report_while_stopped ? "1" : "0"));
    Play(m, 5, 12);
    auto replay = ReplayArchive(m.path, 2);
    ASSERT_TRUE(replay.has_value());
    ASSERT_FALSE(replay->decided);
    size_t quiet = static_cast<size_t>(ludo::Index(replay->awaiting));
    size_t other = 1 - quiet;
    world.RunFor(22);
    if (report_while_stopped) server.Stop();
    m.seats[other].phone->db.Ref(m.path + "/game_play/lps").Push().SetValue({{"op", "R"}});
    world.RunFor(1);
    if (!report_while_stopped) server.Stop();
    world.RunFor(1);
    server.Start();
    world.RunFor(2);
    EXPECT_TRUE(Read(m.path + "/game_play/s_lv").is_null()) << "not before the turn limit and grace";
    world.RunFor(10);  // turn limit 25 s + grace 5 s have passed
    EXPECT_EQ(Read(m.path + "/game_play/s_lv/" + std::string(kColour[quiet])), kColour[quiet]);
    EXPECT_TRUE(Read(m.path + "/game_play/e").is_null());
    Phone& left = *m.seats[other].phone;
    std::string claim = Push(left, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
    ASSERT_TRUE(Answered(left, "w_rq", claim));
    EXPECT_EQ(Record(left, "w_rq", claim)["s"], 1) << Record(left, "w_rq", claim).dump();
    EXPECT_EQ(Winnings(left), 18);
    ExpectReconciled();
  }
}

// An instance down for longer than the turn limit: the record the seat in turn sent while
// none ran comes in soon after the restart and the seat is not listed.
TEST_F(RestartWorld, ARecordArrivingSoonAfterALongStopKeepsTheSeatInTheMatch) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd43");
  Play(m, 5, 12);
  auto replay = ReplayArchive(m.path, 2);
  ASSERT_TRUE(replay.has_value());
  size_t quiet = static_cast<size_t>(ludo::Index(replay->awaiting));
  world.RunFor(10);
  m.seats[1 - quiet].phone->db.Ref(m.path + "/game_play/lps").Push().SetValue({{"op", "R"}});
  world.RunFor(1);
  server.Stop();
  world.RunFor(60);
  server.Start();
  world.RunFor(2);
  Play(m, 5, 13);  // the seat's next roll, held by its phone while it was disconnected
  world.RunFor(3);
  EXPECT_TRUE(Read(m.path + "/game_play/s_lv").is_null());
  EXPECT_TRUE(Read(m.path + "/game_play/e").is_null());
}

// The same in a four-seat room whose instance stops with the others' reports in: the quiet
// seat is listed once the limit has passed and the match goes on for the three others.
TEST_F(RestartWorld, AQuietSeatOfAFourSeatRoomDepartsAfterARestartAndTheMatchGoesOn) {
  std::vector<Phone*> group;
  for (const char* uid : {"u1", "u2", "u3", "u4"}) group.push_back(&AddPhone(uid, 100));
  Match m = StartPublicMatch(group, 10, "0123456789abcdef0123456789abcd42");
  Play(m, 7, 16);
  auto replay = ReplayArchive(m.path, 4);
  ASSERT_TRUE(replay.has_value());
  ASSERT_FALSE(replay->decided);
  size_t quiet = static_cast<size_t>(ludo::Index(replay->awaiting));
  world.RunFor(22);
  for (size_t i = 0; i < 4; ++i)
    if (i != quiet) m.seats[i].phone->db.Ref(m.path + "/game_play/lps").Push().SetValue({{"op", "R"}});
  world.RunFor(1);
  server.Stop();
  world.RunFor(1);
  server.Start();
  world.RunFor(12);
  EXPECT_EQ(Read(m.path + "/game_play/s_lv"), (Json{{kColour[quiet], kColour[quiet]}}));
  EXPECT_TRUE(Read(m.path + "/game_play/e").is_null());
  EXPECT_EQ(Read(RoomRecord(m.path) + "/st"), "a");
  const Rooms::Room* room = server.rooms()->Find(m.path);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->departed, (std::set<int>{static_cast<int>(quiet)}));
  EXPECT_EQ(room->status, RoomStatus::kActive);
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing

namespace kv::server::testing {
namespace {

// Transactions whose handler first sees null (a connection without a cached value)
// must not give up on that first run.
class UncachedServerWorld : public ServerWorld {
 protected:
  UncachedServerWorld() {
    db::Faults f;
    f.transaction_first_run_null = true;
    admin_faults_ = f;
  }
};

TEST_F(UncachedServerWorld, StakesClaimsAndCallOffsWork) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  EXPECT_EQ(Chips(a), 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd51");
  EXPECT_EQ(Chips(a), 90);
  EXPECT_EQ(Read("cash_users/ua/sv/stk/" + m.stake_tid["ua"] + "/st"), "p");
  auto sim = Play(m, 17);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1);
  EXPECT_EQ(Winnings(winner), 18);

  Phone& c = AddPhone("uc", 100);
  Phone& d = AddPhone("ud", 100);
  Match n = StartPublicMatch({&c, &d}, 10, "0123456789abcdef0123456789abcd52");
  c.db.Ref(n.path + "/game_play/lv").Push().SetValue("RED");
  d.db.Ref(n.path + "/game_play/lv").Push().SetValue("GREEN");
  world.RunFor(0.5);
  EXPECT_EQ(Read(n.path + "/game_play/e"), 1);
  EXPECT_EQ(Chips(c), 100);
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing

namespace kv::server::testing {
namespace {

TEST_F(RestartWorld, RestartWhileARoomStartsSealsEveryStake) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd23", true, false);
  server.CrashAfterCommits(0);  // dies right after registering the room
  b.db.Ref(m.path + "/game_started").SetValue(true);
  world.RunFor(0.5);
  ASSERT_FALSE(server.Running());
  EXPECT_EQ(Read(RoomRecord(m.path) + "/st"), "a");
  EXPECT_TRUE(Read(m.path + "/dm").is_null());
  for (auto* p : {&a, &b}) EXPECT_EQ(Read("cash_users/" + p->uid + "/sv/stk/" + m.stake_tid[p->uid] + "/st"), "h");
  server.Restart();
  world.RunFor(0.5);
  EXPECT_EQ(Read(m.path + "/dm/0/0").size(), 13u);
  a.db.Ref(m.path + "/game_play/j/RED").SetValue(1);
  b.db.Ref(m.path + "/game_play/j/GREEN").SetValue(1);
  world.RunFor(0.2);
  for (auto* p : {&a, &b}) EXPECT_EQ(Read("cash_users/" + p->uid + "/sv/stk/" + m.stake_tid[p->uid] + "/st"), "p");
  // well past the left-over limit, nothing of the running match is given back
  world.RunFor(70);
  EXPECT_EQ(Chips(a), 90);
  EXPECT_EQ(Chips(b), 90);
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing

namespace kv::server::testing {
namespace {

// The process dies after the pot is paid and the other stake settled, before the match
// is counted for the spin score: the next instance counts it for every seat, once.
TEST_F(RestartWorld, RestartAfterThePayoutBeforeTheMatchIsCountedCountsItOnce) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd24");
  auto sim = Play(m, 9);
  ASSERT_TRUE(sim.decided);
  Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
  std::string key = RoomKeyOfPath(m.path).value_or("?");
  auto counted = [&](Phone& p) { return Read(schema::Path({schema::kUsers, p.uid, schema::user::kServerKept, schema::user_sv::kMatchesCounted, key})); };
  auto played = [&](Phone& p) { return Read(schema::Path({schema::kUsers, p.uid, schema::user::kServerKept, schema::user_sv::kMatchesPlayed})); };
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  // stopped as soon as the payout shows in the room's record
  ASSERT_TRUE(world.RunUntil([&] { return Read(RoomRecord(m.path) + "/pay/fee").is_number(); }, 2));
  server.Stop();
  world.RunFor(0.5);
  EXPECT_EQ(Winnings(winner), 18);
  EXPECT_TRUE(Read(RoomRecord(m.path) + "/pay/fee").is_number());
  for (Phone* p : {&a, &b}) EXPECT_TRUE(counted(*p).is_null()) << p->uid;

  server.Start();
  world.RunFor(1);
  for (Phone* p : {&a, &b}) {
    EXPECT_TRUE(counted(*p).is_number()) << p->uid;
    EXPECT_EQ(played(*p), 1) << p->uid;
  }
  EXPECT_EQ(Read(RoomRecord(m.path) + "/cm"), 1);
  server.Restart();
  world.RunFor(1);
  for (Phone* p : {&a, &b}) EXPECT_EQ(played(*p), 1) << p->uid;
  EXPECT_EQ(Winnings(winner), 18);
  EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1);
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
