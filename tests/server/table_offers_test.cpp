// Chat-room table offers: pairing by stake and tokens-to-win, fair under races and
// restarts, and the tables it builds played for real stakes.
#include <map>
#include <set>

#include "platform/db/database.h"
#include "platform/schema.h"
#include "server/table_offers.h"
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

namespace sch = kv::schema;
const std::string kRoom = "0_100";

class TableOffersTest : public ServerWorld {
 protected:
  void PostOffer(Phone& p, int64_t amount = 10, int mode = 2) {
    p.db.Ref(sch::ChatMessagesPath(kRoom))
        .Push()
        .SetValue({{"timestamp", db::ServerTimestamp()},
                   {"amount", amount},
                   {"gameMode", mode},
                   {"type", 0},
                   {"uid1", p.uid},
                   {"userName", "P " + p.uid}});
  }
  std::vector<Json> AdminMessages() {
    std::vector<Json> out;
    for (const auto& m : Read(sch::ChatMessagesPath(kRoom)))
      if (m.value("type", 0) == 2) out.push_back(m);
    return out;
  }
  int64_t OfferCount() {
    int64_t n = 0;
    for (const auto& m : Read(sch::ChatMessagesPath(kRoom)))
      if (m.value("type", 0) == 0) ++n;
    return n;
  }
  void Join(Phone& p, const std::string& rid, int type = 1) {
    std::string key = Push(p, std::string(sch::queue::kTableEntry),
                           {{"pi", {{"userName", p.uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", p.uid}}},
                            {"gid", rid},
                            {"t", type}});
    ASSERT_TRUE(Answered(p, std::string(sch::queue::kTableEntry), key));
  }
  // Every admin message names two different users, each user in at most one, and each table once.
  std::map<std::string, std::string> CheckPairs(size_t expected) {
    auto msgs = AdminMessages();
    EXPECT_EQ(msgs.size(), expected);
    std::map<std::string, std::string> table_of;  // uid -> table
    std::set<std::string> tables;
    for (const auto& m : msgs) {
      std::string u1 = m["uid1"], u2 = m["uid2"], rid = m["gameRoomId"];
      EXPECT_NE(u1, u2);
      EXPECT_TRUE(table_of.emplace(u1, rid).second) << u1 << " paired twice";
      EXPECT_TRUE(table_of.emplace(u2, rid).second) << u2 << " paired twice";
      EXPECT_TRUE(tables.insert(rid).second) << rid;
      EXPECT_EQ(m["pn1"], "P " + u1);
      EXPECT_EQ(m["gameCode"], 0);
      Json tbl = Read(sch::PrivateRoomPath(rid) + "/tbl");
      EXPECT_EQ(tbl["a"], m["amount"]);
      EXPECT_EQ(tbl["g"], m["gameMode"]);
    }
    return table_of;
  }
};

TEST_F(TableOffersTest, TwentyPhonesRacingTwoServersEachOfferPairedOnceEveryStakeInPlayOrBack) {
  ServerOptions o = TestOptions();
  o.install_rules = false;
  ServerFunctions second(o);
  second.Attach(world, store);
  second.Start();
  world.RunFor(0.2);

  std::vector<Phone*> ps;
  for (int i = 0; i < 20; ++i) ps.push_back(&AddPhone("p" + std::to_string(i), i == 19 ? 5 : 100));
  // All at once: p0-p15 for 10 chips and 2 tokens, p16-p18 for 20 chips and 3 tokens; p19
  // cannot pay its offer; p0 also posts a second offer.
  for (int i = 0; i < 20; ++i) PostOffer(*ps[i], i < 16 ? 10 : 20, i < 16 ? 2 : 3);
  PostOffer(*ps[0]);
  world.RunFor(2);
  auto table_of = CheckPairs(9);  // 8 pairs of 10, one of 20
  EXPECT_FALSE(table_of.count("p19"));
  EXPECT_EQ(table_of.size(), 18u);

  // Every paired phone takes its seat (p3 twice, p5 and p7 leave before the start);
  // a table starts once both sit.
  auto phone = [&](const std::string& uid) -> Phone& {
    return **std::find_if(ps.begin(), ps.end(), [&](Phone* x) { return x->uid == uid; });
  };
  for (const char* uid : {"p5", "p7"}) {
    Join(phone(uid), table_of[uid]);
    Join(phone(uid), table_of[uid], 0);
  }
  for (auto& [uid, rid] : table_of) {
    if (uid == "p5" || uid == "p7") continue;
    Join(phone(uid), rid);
    if (uid == "p3") Join(phone(uid), rid);
  }
  world.RunFor(2);
  int started = 0;
  for (const auto& m : AdminMessages()) {
    std::string rid = m["gameRoomId"];
    bool s = Read(sch::PrivateRoomPath(rid) + "/game_started") == Json(true);
    started += s;
    bool left = rid == table_of["p5"] || rid == table_of["p7"];
    EXPECT_EQ(s, !left) << rid;
  }
  EXPECT_EQ(started, table_of["p5"] == table_of["p7"] ? 8 : 7);
  for (auto& [uid, rid] : table_of) {
    if (Read(sch::PrivateRoomPath(rid) + "/game_started") != Json(true)) continue;
    int in_play = 0;
    for (const auto& stk : Read("cash_users/" + uid + "/sv/stk"))
      in_play += stk["st"] == "p" && stk["g"] == rid;
    EXPECT_EQ(in_play, 1) << uid << " in " << rid;
  }
  for (Phone* p : ps) {
    bool seated = table_of.count(p->uid) && p->uid != "p5" && p->uid != "p7";
    bool big = p->uid == "p16" || p->uid == "p17" || p->uid == "p18";
    int64_t want = p->uid == "p19" ? 5 : seated ? 100 - (big ? 20 : 10) : 100;
    EXPECT_EQ(Chips(*p), want) << p->uid;
  }
  // The unpaired seat of a table whose partner left gets its stake back once it is stale.
  world.RunFor(TestOptions().settings.stake_refund_after_s + 5);
  for (const std::string& lone : {table_of["p5"], table_of["p7"]})
    for (auto& [uid, rid] : table_of)
      if (rid == lone) EXPECT_EQ(Chips(phone(uid)), 100) << uid;
  // The offers nobody took are removed once stale; the paired ones stay with their messages.
  world.RunFor(TableOffers::kOfferExpiryMs / 1000 + 10);
  EXPECT_EQ(OfferCount(), 18);
  second.Stop();
  ExpectReconciled();
}

TEST_F(TableOffersTest, OffersPairOnlyWithTheSameStakeAndCountFromAnotherUser) {
  Phone& a = AddPhone("a", 100);
  Phone& b = AddPhone("b", 100);
  Phone& c = AddPhone("c", 100);
  PostOffer(a, 10, 2);
  PostOffer(a, 10, 2);  // the same user twice
  PostOffer(b, 10, 3);  // another count
  PostOffer(c, 20, 2);  // another stake
  world.RunFor(1);
  EXPECT_TRUE(AdminMessages().empty());
  PostOffer(c, 10, 2);
  world.RunFor(1);
  auto pairs = CheckPairs(1);
  EXPECT_EQ(pairs["a"], pairs["c"]);
  // The older offer comes first.
  EXPECT_EQ(AdminMessages()[0]["uid1"], "a");
}

TEST_F(TableOffersTest, RestartAfterTheClaimFinishesThePairingOnce) {
  Phone& a = AddPhone("a", 100);
  Phone& b = AddPhone("b", 100);
  server.CrashAfterCommits(1);
  PostOffer(a);
  PostOffer(b);
  world.RunFor(1);
  EXPECT_FALSE(server.Running());
  EXPECT_TRUE(AdminMessages().empty());
  server.Restart();
  world.RunFor(1);
  server.Restart();  // and once more: nothing is paired twice
  world.RunFor(1);
  auto pairs = CheckPairs(1);
  EXPECT_EQ(pairs["a"], pairs["b"]);
}

}  // namespace
}  // namespace kv::server::testing
