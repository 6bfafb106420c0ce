// Restarts of the server functions in the middle of their work.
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
  EXPECT_GT(mid.outbox_pending, 0);
  // balances, stakes and credits agree even mid-way: each balance change committed
  // together with its stake record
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

// The process dies right after the win is paid, before the outbox and the other
// seats' stakes: the next instance finds the win already paid, pays nothing more and
// goes on to settle the loser's stake.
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
  EXPECT_EQ(Winnings(winner), 18);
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
