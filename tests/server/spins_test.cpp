// Spins decided by the server: the score a spin spends is the server's, the prize comes
// from the prize pool, a money prize is credited with its record, and the published spin
// checks out against its revealed seed.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kv::server::testing
