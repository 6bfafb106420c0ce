// Flappy duels decided by the server functions: each phone's reported score counts only
// when its tap log replays to it through the rules core with the room's pipe seed; the
// winner is paid the pot less the fee, a draw gives both stakes back, exactly once
// across restarts; a forced result waits long enough for the other seat to finish.
#include "flappy/core/flappy_flight.h"
#include "platform/schema.h"
#include "server/flappy_results.h"
#include "server/private_rooms.h"
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

namespace sch = kv::schema;
namespace fl = kv::schema::flappy;

// The taps a pilot makes over a whole duel; it stops tapping from give_up_ms on.
struct Flown {
  std::vector<int64_t> taps;
  int score = 0;
};
Flown Fly(const std::string& rid, int64_t give_up_ms = 1 << 30) {
  kv::flappy::Flight f(kv::flappy::PipeSeedOf(rid));
  while (!f.Over()) {
    if (f.play_ms() < give_up_ms && kv::flappy::PilotWantsTap(f)) f.Tap();
    f.Step();
  }
  return {f.taps(), f.score()};
}

class FlappyDuel : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    a = &AddPhone("ana", 100);
    b = &AddPhone("ben", 100);
  }

  // A paired Flappy table of two seats; both sit, so it starts.
  void Seat(const std::string& rid, int64_t stake = 10) {
    TableTerms t;
    t.stake = stake;
    t.game = 1;
    bool ok = false;
    server.private_rooms()->CreateTable(rid, t, [&](bool done, const std::string&) { ok = done; });
    world.RunFor(0.3);
    ASSERT_TRUE(ok);
    for (Phone* p : {a, b}) {
      Json rec = {{"pi", {{"userName", p->uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", p->uid}}},
                  {"gid", rid},
                  {"t", 1}};
      std::string key = Push(*p, sch::queue::kTableEntry, rec);
      ASSERT_TRUE(Answered(*p, sch::queue::kTableEntry, key));
      world.RunFor(0.3);
    }
    ASSERT_EQ(Read(Room(rid) + "/game_started"), Json(true));
    world.RunFor(0.5);
    ASSERT_EQ(Read(Duel(rid) + "/st"), "a");
  }
  static std::string Room(const std::string& rid) { return sch::PrivateRoomPath(rid); }
  static std::string Duel(const std::string& rid) { return std::string(fl::kDuels) + "/" + rid; }

  // What the duel screen writes at the end of play: the scoreboard, then the report.
  void Report(Phone& p, const std::string& rid, int position, int score, const Json& taps) {
    std::string board = Room(rid) + "/" + std::string(fl::kScores) + "/" + std::to_string(position);
    p.db.Ref(board).SetValue({{"s", score}, {"f", score}, {"t", taps}});
    world.RunFor(0.1);
    p.db.Ref(Room(rid) + "/" + std::string(fl::kReports) + "/" + p.uid).SetValue(score);
    world.RunFor(0.5);
  }
  void Report(Phone& p, const std::string& rid, int position, const Flown& f) { Report(p, rid, position, f.score, f.taps); }

  Phone* a = nullptr;
  Phone* b = nullptr;
};

TEST_F(FlappyDuel, HigherReplayedScoreTakesThePotLessTheFee) {
  Seat("F1");
  EXPECT_EQ(Chips(*a), 90);
  Flown good = Fly("F1"), worse = Fly("F1", 20'000);
  ASSERT_GT(good.score, worse.score);
  Report(*a, "F1", 0, worse);
  EXPECT_TRUE(Read(Room("F1") + "/w").is_null()) << "one report decides nothing";
  Report(*b, "F1", 1, good);
  world.RunFor(1);
  EXPECT_EQ(Read(Room("F1") + "/w"), (Json{{"s", 1}, {"u", "ben"}}));
  EXPECT_EQ(Winnings(*b), 18);  // pot 20, fee 10 %
  EXPECT_EQ(Chips(*b), 90);
  EXPECT_EQ(Winnings(*a), 0);
  EXPECT_EQ(Chips(*a), 90);
  EXPECT_EQ(Read(Duel("F1") + "/st"), "p");
  EXPECT_EQ(Read(Duel("F1") + "/sc"), (Json{worse.score, good.score}));
  ExpectReconciled();
}

TEST_F(FlappyDuel, EqualScoresAreADrawAndBothStakesGoBack) {
  Seat("F2");
  Flown f = Fly("F2");
  Report(*a, "F2", 0, f);
  Report(*b, "F2", 1, f);
  world.RunFor(1);
  EXPECT_EQ(Read(Room("F2") + "/w"), (Json{{"s", 0}}));
  EXPECT_EQ(Chips(*a), 100);
  EXPECT_EQ(Chips(*b), 100);
  EXPECT_EQ(Winnings(*a) + Winnings(*b), 0);
  ExpectReconciled();
}

// A report the replay does not reproduce loses, whatever it says.
TEST_F(FlappyDuel, AScoreTheTapsDoNotReproduceLoses) {
  struct Case {
    const char* name;
    std::function<void(Flown&)> forge;
  };
  std::vector<Case> cases = {
      {"score raised", [](Flown& f) { f.score += 50; }},
      {"taps dropped", [](Flown& f) { f.taps.resize(f.taps.size() / 2); }},
      {"taps out of order", [](Flown& f) { std::swap(f.taps[3], f.taps[4]); }},
      {"tap after the play time", [](Flown& f) { f.taps.push_back(61'000); }},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rid = "G" + std::to_string(n++);
    Seat(rid);
    Flown honest = Fly(rid, 10'000), forged = Fly(rid);
    c.forge(forged);
    if (std::string(c.name) == "taps out of order") forged.taps[3] = forged.taps[4] + 1;
    Report(*a, rid, 0, forged);
    Report(*b, rid, 1, honest);
    world.RunFor(1);
    EXPECT_EQ(Read(Room(rid) + "/w"), (Json{{"s", 1}, {"u", "ben"}}));
    EXPECT_TRUE(Read(Duel(rid) + "/sc/0").is_null());
  }
  EXPECT_EQ(Chips(*a), 100 - 10 * n);
  EXPECT_EQ(Winnings(*b), 18 * n);
  // A tap log that is no list of whole numbers is not counted either.
  Seat("G9");
  Report(*a, "G9", 0, 5, Json("fast"));
  Report(*b, "G9", 1, 3, Json::array({1.5, 200}));
  world.RunFor(1);
  EXPECT_EQ(Read(Room("G9") + "/w"), (Json{{"s", 0}}));
  EXPECT_EQ(Chips(*a), 100 - 10 * n);
  ExpectReconciled();
}

// A player who leaves mid-duel never reports: the other's forced result is honoured once
// the wait has run, and the one who stayed wins with any counted score.
TEST_F(FlappyDuel, ALeaverLosesOnceTheForcedResultHasWaited) {
  Seat("F3");
  Flown f = Fly("F3", 5'000);
  Report(*b, "F3", 1, f);
  // Written at once by a seat that wants the other cut short: it waits.
  b->db.Ref(Room("F3") + "/f").SetValue(1);
  world.RunFor(30);
  EXPECT_TRUE(Read(Room("F3") + "/w").is_null());
  EXPECT_EQ(Chips(*b), 90);
  world.RunFor(60);
  EXPECT_EQ(Read(Room("F3") + "/w"), (Json{{"s", 1}, {"u", "ben"}}));
  EXPECT_EQ(Winnings(*b), 18);
  ExpectReconciled();
}

TEST_F(FlappyDuel, NobodyReportingIsADrawAfterTheDuelLimit) {
  Seat("F4");
  world.RunFor(FlappyResults::kDuelLimitMs / 1000.0 + 5);
  EXPECT_EQ(Read(Room("F4") + "/w"), (Json{{"s", 0}}));
  EXPECT_EQ(Chips(*a) + Chips(*b), 200);
  ExpectReconciled();
}

// Killed right after the decision was claimed, and again after the winner was paid: the
// restarts finish the payout once.
TEST_F(FlappyDuel, ARestartFinishesThePayoutExactlyOnce) {
  for (int crash_at : {1, 2}) {
    SCOPED_TRACE(crash_at);
    std::string rid = "R" + std::to_string(crash_at);
    int64_t before = Winnings(*a);
    Seat(rid);
    Report(*b, rid, 1, Fly(rid, 15'000));
    server.CrashAfterCommits(crash_at);
    Report(*a, rid, 0, Fly(rid));
    world.RunFor(1);
    EXPECT_FALSE(server.Running());
    server.Restart();
    world.RunFor(2);
    server.Restart();
    world.RunFor(2);
    EXPECT_EQ(Read(Room(rid) + "/w"), (Json{{"s", 1}, {"u", "ana"}}));
    EXPECT_EQ(Winnings(*a) - before, 18);
    EXPECT_EQ(Read(Duel(rid) + "/st"), "p");
  }
  ExpectReconciled();
}

// Two offers in a Flappy chat room ("1_<parentId>") are paired into a Flappy table, which
// the duel's results follow once both have sat.
TEST_F(FlappyDuel, OffersInAFlappyChatRoomArePairedIntoAFlappyTable) {
  const std::string room = sch::ChatRoomId("1", "10");
  for (Phone* p : {a, b})
    p->db.Ref(sch::ChatMessagesPath(room))
        .Push()
        .SetValue({{"timestamp", db::ServerTimestamp()}, {"amount", 10}, {"gameMode", 1}, {"type", 0}, {"uid1", p->uid},
                   {"userName", p->uid}});
  world.RunFor(1);
  Json admin;
  for (const auto& m : Read(sch::ChatMessagesPath(room)))
    if (m.value("type", 0) == 2) admin = m;
  ASSERT_TRUE(admin.is_object());
  EXPECT_EQ(admin["gameCode"], 1);
  std::string rid = admin["gameRoomId"];
  EXPECT_EQ(Read(Room(rid) + "/tbl/gc"), 1);
  for (Phone* p : {a, b}) {
    Json rec = {{"pi", {{"userName", p->uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", p->uid}}},
                {"gid", rid},
                {"t", 1}};
    std::string key = Push(*p, sch::queue::kTableEntry, rec);
    ASSERT_TRUE(Answered(*p, sch::queue::kTableEntry, key));
    world.RunFor(0.3);
  }
  world.RunFor(0.5);
  EXPECT_EQ(Read(Duel(rid) + "/st"), "a");
  // Not a Ludo room: no dice, no presence limit.
  EXPECT_TRUE(Read(Room(rid) + "/dm").is_null());
  Report(*a, rid, 0, Fly(rid));
  Report(*b, rid, 1, Fly(rid, 30'000));
  world.RunFor(1);
  EXPECT_EQ(Read(Room(rid) + "/w"), (Json{{"s", 1}, {"u", "ana"}}));
  ExpectReconciled();
}

// Only the server writes the result; a phone writes its own position's scoreboard and its
// own report only.
TEST_F(FlappyDuel, PhonesCannotWriteTheResultOrTheOthersScores) {
  Seat("F5");
  db::Error err;
  auto expect_refused = [&](Phone& p, const std::string& path, const Json& v) {
    bool done = false;
    p.db.Ref(path).SetValue(v, [&](const db::Error& e) {
      err = e;
      done = true;
    });
    world.RunFor(0.3);
    EXPECT_TRUE(done && err) << path;
  };
  expect_refused(*a, Room("F5") + "/w", Json{{"s", 1}, {"u", "ana"}});
  expect_refused(*a, Room("F5") + "/g_p/1", Json{{"s", 0}, {"f", 0}});
  expect_refused(*a, Room("F5") + "/r/ben", Json(0));
  Phone& c = AddPhone("cid", 0);
  expect_refused(c, Room("F5") + "/f", Json(1));
}

}  // namespace
}  // namespace kv::server::testing
