// Spins decided by the server: the score a spin spends is the server's, the prize comes
// from the prize pool, a money prize is credited with its record, and the published spin
// checks out against its revealed seed.
#include <gtest/gtest.h>

#include "match/core/ludo_score.h"
#include "server_world_fixture.h"
#include "spin/draw.h"
#include "spin/wheel.h"

namespace kv::server::testing {
namespace {

namespace sv = schema::user_sv;
namespace rq = schema::spin_req;

class SpinWorld : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    admin = db::ConnectAdmin(world, *store);
    SetTables({{"cost", 100}, {"d", {10, 50}}, {"p", {{"10", 1}, {"50", 3}}}, {"w", {{"10", 0}, {"50", 0}}}});
    SetPool({{"10", 1}, {"50", 3}});
  }
  void SetTables(const Json& t) { AdminSet(schema::ConfPath(schema::conf::kSpinTables), t); }
  void SetPool(const Json& p) { AdminSet("conf/ad_imp/imp", p); }
  void AdminSet(const std::string& path, const Json& v) {
    admin.Ref(path).SetValue(v);
    world.RunFor(0.1);
  }
  void Credit(Phone& p, int64_t points) {
    bool done = false;
    server.CreditSpinScore(p.uid, points, [&](bool ok, const std::string& why) {
      EXPECT_TRUE(ok) << why;
      done = true;
    });
    ASSERT_TRUE(world.RunUntil([&] { return done; }, 2));
    world.RunFor(0.1);
  }
  Json Sv(Phone& p) { return Read(schema::UserMember(p.uid, schema::user::kServerKept)); }
  std::string Commitment(Phone& p) {
    Json s = Sv(p);
    return s.is_object() ? s.value(std::string(sv::kSpinCommitment), "") : "";
  }
  // The phone reads its commitment and asks for a spin; the answered record.
  Json Spin(Phone& p, const std::string& client = "tap-1", std::string h = "") {
    if (h.empty()) h = Commitment(p);
    std::string key = Push(p, schema::queue::kSpin, {{rq::kClientSeed, client}, {rq::kCommitment, h}});
    EXPECT_TRUE(Answered(p, schema::queue::kSpin, key)) << "spin not answered";
    world.RunFor(0.2);
    last_key = key;
    return Record(p, schema::queue::kSpin, key);
  }
  db::Database admin{nullptr};
  std::string last_key;
};

TEST_F(SpinWorld, ASpinSpendsTheServersScorePaysThePoolsPrizeAndVerifies) {
  Phone& p = AddPhone("u1");
  Credit(p, 150);
  std::string h = Commitment(p);
  ASSERT_EQ(h.size(), 64u);
  EXPECT_TRUE(Read(schema::Path({schema::kServerState, schema::srv::kSpinSeeds, "u1"})).is_object());

  Json a = Spin(p);
  ASSERT_EQ(a[schema::req::kStatus], 1) << a.dump();
  EXPECT_EQ(a[rq::kPrize], 50);
  EXPECT_EQ(a[rq::kScoreAfter], 50);
  EXPECT_EQ(Winnings(p), 50);
  EXPECT_EQ(Read("conf/ad_imp/imp/50"), 0);
  EXPECT_EQ(Read(schema::Path({schema::kUsers, "u1", schema::user::kScore, schema::score::kScore})), 50);
  Json txn = Read(schema::TransactionPath(a[schema::req::kTxn].get<std::string>()));
  EXPECT_EQ(txn[schema::txn::kType], "SP");
  EXPECT_EQ(txn[schema::txn::kAmount], 50);
  EXPECT_EQ(Read(schema::Path({schema::kSpinAttempts, last_key}))["v"], 50);

  // What anyone can check: the commitment published before, the seed revealed after.
  auto published = spin::FromJson(a[rq::kDraw]);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->commitment, h);
  EXPECT_TRUE(spin::Verify(*published).ok) << spin::Verify(*published).problem;
  EXPECT_EQ(published->slots[static_cast<size_t>(published->slot)], 50);
  // A new commitment for the next spin, not the revealed one.
  EXPECT_NE(Commitment(p), h);
  EXPECT_EQ(Commitment(p).size(), 64u);
  ExpectReconciled();
}

TEST_F(SpinWorld, WithoutAPrizeTheScoreGetsTheConsolationAndNoMoneyMoves) {
  SetPool({{"10", 0}, {"50", 2}});  // too few units for either amount
  Phone& p = AddPhone("u1");
  Credit(p, 100);
  Json a = Spin(p);
  ASSERT_EQ(a[schema::req::kStatus], 1);
  EXPECT_EQ(a[rq::kPrize], 0);
  EXPECT_EQ(a[rq::kScoreAfter], 10);
  EXPECT_EQ(Winnings(p), 0);
  EXPECT_FALSE(a.contains(schema::req::kTxn));
  auto published = spin::FromJson(a[rq::kDraw]);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->slots[static_cast<size_t>(published->slot)], 0);  // a "+10 score" slot
  EXPECT_TRUE(spin::Verify(*published).ok);
  ExpectReconciled();
}

TEST_F(SpinWorld, AForgedScoreAStaleCommitmentOrAMalformedRequestIsRefusedAndCostsNothing) {
  Phone& p = AddPhone("u1");
  Credit(p, 99);
  // The phone's own score record says plenty; the server's says 99.
  p.db.Ref(schema::Path({schema::kUsers, "u1", schema::user::kScore, schema::score::kScore})).SetValue(5000);
  world.RunFor(0.1);
  Json a = Spin(p);
  EXPECT_EQ(a[schema::req::kStatus], 0);
  EXPECT_NE(a["err"].get<std::string>().find("below the cost"), std::string::npos) << a.dump();
  EXPECT_EQ(Sv(p)[sv::kSpinScore], 99);
  EXPECT_EQ(Read("conf/ad_imp/imp/50"), 3);

  Credit(p, 1);
  Json stale = Spin(p, "tap-2", std::string(64, 'a'));
  EXPECT_EQ(stale[schema::req::kStatus], 0);
  EXPECT_EQ(Sv(p)[sv::kSpinScore], 100);
  // The phone cannot take units from the pool itself, nor write its server score.
  bool refused = false;
  p.db.Ref("conf/ad_imp/imp").SetValue(Json{{"10", 0}, {"50", 0}}, [&](const db::Error& e) { refused = bool(e); });
  p.db.Ref(schema::Path({schema::kUsers, "u1", schema::user::kServerKept, sv::kSpinScore})).SetValue(100000);
  world.RunFor(0.2);
  EXPECT_TRUE(refused);
  EXPECT_EQ(Sv(p)[sv::kSpinScore], 100);
  Json ok = Spin(p, "tap-3");
  EXPECT_EQ(ok[schema::req::kStatus], 1);
  ExpectReconciled();
}

TEST_F(SpinWorld, TwoSpinsEmptyThePoolInTurn) {
  SetPool({{"10", 1}, {"50", 3}});
  Phone& a = AddPhone("ua");
  Phone& b = AddPhone("ub");
  Credit(a, 100);
  Credit(b, 100);
  std::string ka = Push(a, schema::queue::kSpin, {{rq::kClientSeed, "a"}, {rq::kCommitment, Commitment(a)}});
  std::string kb = Push(b, schema::queue::kSpin, {{rq::kClientSeed, "b"}, {rq::kCommitment, Commitment(b)}});
  ASSERT_TRUE(Answered(a, schema::queue::kSpin, ka));
  ASSERT_TRUE(Answered(b, schema::queue::kSpin, kb));
  world.RunFor(0.2);
  std::multiset<int> prizes{Record(a, schema::queue::kSpin, ka)[rq::kPrize].get<int>(),
                            Record(b, schema::queue::kSpin, kb)[rq::kPrize].get<int>()};
  EXPECT_EQ(prizes, (std::multiset<int>{10, 50}));
  EXPECT_EQ(Read("conf/ad_imp/imp"), Json({{"10", 0}, {"50", 0}}));
  EXPECT_EQ(Winnings(a) + Winnings(b), 60);
  ExpectReconciled();
}

// Stopped right after taking the cost (its 1st commit), right after the pool run (2nd),
// and between the prize's SQL commit and the answer (3rd): each restart finishes the
// spin once - one draw from the pool, one credit, one answer - with the prize its
// journal recorded.
TEST_F(SpinWorld, ASpinStoppedBetweenItsDrawAndItsAnswerSettlesOnceAfterARestart) {
  int64_t paid = 0;
  for (int crash_at : {1, 2, 3}) {
    SCOPED_TRACE(crash_at);
    SetPool({{"10", 0}, {"50", 3}});
    Phone& p = AddPhone("u" + std::to_string(crash_at));
    Credit(p, 150);
    std::string h = Commitment(p);
    server.CrashAfterCommits(crash_at);
    std::string key = Push(p, schema::queue::kSpin, {{rq::kClientSeed, "tap"}, {rq::kCommitment, h}});
    world.RunFor(1);
    ASSERT_FALSE(server.Running());
    EXPECT_FALSE(Record(p, schema::queue::kSpin, key).contains(schema::req::kStatus));
    // where each count stopped it: every commit of the spin is counted once
    EXPECT_EQ(Sv(p)[sv::kSpinReserved][key], 100);
    EXPECT_EQ(Read("conf/ad_imp/dr/" + p.uid + "/" + key).is_object(), crash_at >= 2);
    EXPECT_EQ(server.ledger()->Balances(p.uid).winnings, crash_at >= 3 ? 50 : 0);
    server.Restart();
    ASSERT_TRUE(Answered(p, schema::queue::kSpin, key));
    server.Restart();  // a second restart finds nothing left to do
    world.RunFor(0.5);

    Json a = Record(p, schema::queue::kSpin, key);
    ASSERT_EQ(a[schema::req::kStatus], 1) << a.dump();
    EXPECT_EQ(a[rq::kPrize], 50);
    EXPECT_EQ(a[rq::kScoreAfter], 50);
    EXPECT_EQ(Winnings(p), 50);
    paid += 50;
    EXPECT_EQ(Read("conf/ad_imp/imp/50"), 0) << "the pool gave once";
    auto published = spin::FromJson(a[rq::kDraw]);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->commitment, h);
    EXPECT_TRUE(spin::Verify(*published).ok) << spin::Verify(*published).problem;
    Json kept = Sv(p);
    EXPECT_TRUE(Member(Member(kept, sv::kSpinReserved), key).is_null());
    EXPECT_EQ(kept[sv::kSpinScore], 50);
    // nothing left behind for the next restart
    EXPECT_TRUE(Read("conf/ad_imp/dr").is_null()) << Read("conf/ad_imp/dr").dump();
    EXPECT_TRUE(Read(schema::Path({schema::kServerState, schema::srv::kSpinSeeds, p.uid, "p"})).is_null());
  }
  ExpectReconciled();
}

// Two requests of one user written at the same moment name the same commitment: one
// spin is drawn with its seed, the other is refused at no cost, and the commitment
// published after the answer is the next spin's own.
TEST_F(SpinWorld, TwoSpinsOfOneUserAtTheSameMomentNeverShareASeed) {
  Phone& p = AddPhone("u1");
  Credit(p, 300);
  std::string h = Commitment(p);
  std::string k1 = Push(p, schema::queue::kSpin, {{rq::kClientSeed, "one"}, {rq::kCommitment, h}});
  std::string k2 = Push(p, schema::queue::kSpin, {{rq::kClientSeed, "two"}, {rq::kCommitment, h}});
  ASSERT_TRUE(Answered(p, schema::queue::kSpin, k1));
  ASSERT_TRUE(Answered(p, schema::queue::kSpin, k2));
  world.RunFor(0.3);
  Json a1 = Record(p, schema::queue::kSpin, k1), a2 = Record(p, schema::queue::kSpin, k2);
  ASSERT_EQ(a1[schema::req::kStatus].get<int>() + a2[schema::req::kStatus].get<int>(), 1) << a1.dump() << a2.dump();
  const Json& won = a1[schema::req::kStatus] == 1 ? a1 : a2;
  const Json& refused = a1[schema::req::kStatus] == 1 ? a2 : a1;
  EXPECT_NE(refused["err"].get<std::string>().find("another spin"), std::string::npos) << refused.dump();
  EXPECT_EQ(won[rq::kPrize], 50);
  EXPECT_EQ(Sv(p)[sv::kSpinScore], 200);  // one cost taken
  auto first = spin::FromJson(won[rq::kDraw]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->commitment, h);

  // The chain: a new commitment after the answer, and the next spin is drawn on it.
  std::string next = Commitment(p);
  ASSERT_EQ(next.size(), 64u);
  EXPECT_NE(next, h);
  Json a3 = Spin(p, "three");
  ASSERT_EQ(a3[schema::req::kStatus], 1) << a3.dump();
  auto second = spin::FromJson(a3[rq::kDraw]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->commitment, next);
  EXPECT_NE(second->seed, first->seed);
  EXPECT_TRUE(spin::Verify(*second).ok);
  EXPECT_NE(Commitment(p), next);
  // A request naming a commitment already spent is refused, whatever its timing.
  Json late = Spin(p, "four", h);
  EXPECT_EQ(late[schema::req::kStatus], 0);
  EXPECT_EQ(Sv(p)[sv::kSpinScore], 100);
  ExpectReconciled();
}

// A paid match gives each seat the score its own play earned, by the replay of what was
// recorded, and only once however often the payout runs.
TEST_F(SpinWorld, APaidMatchCreditsEachSeatsScoreOnceFromItsReplay) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Credit(a, 100);
  Credit(b, 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd11");
  auto sim = Play(m, 5);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  size_t w = SeatOfWinner(sim);
  Phone& winner = *m.seats[w].phone;
  // What the phones write to st buys nothing.
  a.db.Ref(schema::UserMember("ua", schema::user::kScore)).SetValue(Json{{"s", 5000}});
  winner.db.Ref(m.path + "/game_play/win").SetValue(kColour[w]);
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  world.RunFor(0.5);

  // The expected change from the simulation that produced the records.
  ludo::SimOptions o;
  o.howManyPlayers = 2;
  o.seed = 5;
  o.diceLists = IssuedDice(m);
  o.chooser = ludo::RandomChooser(5);
  o.keepEvents = true;
  auto events = ludo::SimulateMatch(o).events;
  auto want = ludo::MatchScoreChanges(events, {});
  for (size_t i = 0; i < 2; ++i) {
    Json kept = Sv(*m.seats[i].phone);
    EXPECT_EQ(kept[sv::kSpinScore], std::max<int64_t>(0, 100 + want[i])) << i;
    EXPECT_EQ(kept[sv::kMatchesPlayed], 1);
    EXPECT_EQ(kept[sv::kMatchesCounted].size(), 1u);
  }
  // A restart and a second claim pay nothing more and count nothing more.
  server.Restart();
  world.RunFor(0.5);
  std::string again = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", again));
  world.RunFor(0.5);
  EXPECT_EQ(Record(winner, "w_rq", again)[schema::req::kStatus], 0);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Sv(*m.seats[i].phone)[sv::kSpinScore], std::max<int64_t>(0, 100 + want[i])) << i;
    EXPECT_EQ(Sv(*m.seats[i].phone)[sv::kMatchesPlayed], 1);
  }
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
