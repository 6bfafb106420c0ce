// The match screen's records and dice source: player records and the match context,
// dRl / mvt trimming in the room node, strict counter-order replay, the dice chunks, the
// finishing number's impH record, and hostile values in received records.
#include <gtest/gtest.h>

#include <set>

#include "match/ludo_test_world.h"

namespace kv::match::testing {
namespace {

using ludo::Colour;
using ludo::MakeToken;

// Counter keys of a dRl / mvt value as stored (the "-1" member aside).
std::set<int> CounterKeys(const db::Json& v) {
  std::set<int> keys;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() != "-1") keys.insert(std::stoi(it.key()));
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i)
      if (!v[i].is_null()) keys.insert(static_cast<int>(i));
  }
  return keys;
}

bool TapDie(LudoWorld& w, size_t i) { return w.screen(i)->scene().DiceRollButton->Press(); }

TEST(LudoPlayerRecord, ConfigureForSelfAndJsonOrder) {
  struct Case {
    const char* display;
    const char* name;
  } cases[] = {{"Asha Rani Devi", "Asha"}, {"Mononym", "Mononym"}, {"", ""}, {" Lead", ""}};
  for (const auto& c : cases) {
    LudoPlayer p;
    p.ConfigurePlayerForSelf(c.display, "https://img/x.png", "u1");
    EXPECT_EQ(p.userName, c.name) << c.display;
    EXPECT_EQ(p.assignedColor, "RED");
    EXPECT_EQ(p.userId, "u1");
    EXPECT_EQ(p.userImageUrl, "https://img/x.png");
  }
  LudoPlayer p{"ME", "u.png", "GREEN", "id7"};
  EXPECT_EQ(ToJson(p).dump(), R"({"userName":"ME","userImageUrl":"u.png","assignedColor":"GREEN","userId":"id7"})");
  LudoPlayer back;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(ToJson(p).dump()), back));
  EXPECT_EQ(back, p);
  // Members that are not text stay empty; a value that is not an object is refused.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"userName":5,"assignedColor":"BLUE"})"), back));
  EXPECT_EQ(back.userName, "");
  EXPECT_EQ(back.assignedColor, "BLUE");
  EXPECT_FALSE(FromJson(nlohmann::json::parse("[1,2]"), back));
}

TEST(LudoMatchContext, RoomNodePaths) {
  struct Case {
    bool isPublic;
    const char* publicPath;
    const char* room;
    const char* gamePlay;
  } cases[] = {{true, "cash_pb/two/50/room", "abc", "cash_pb/two/50/room/abc/game_play"},
               {false, "cash_pb/two/50/room", "abc", "/pvt/rooms/abc/game_play"}};
  for (const auto& c : cases) {
    MatchContext ctx;
    ctx.isPublicGame = c.isPublic;
    ctx.publicGamePath = c.publicPath;
    ctx.gameRoomId = c.room;
    EXPECT_EQ(ctx.GamePlayPath(), c.gamePlay);
  }
  MatchContext ctx;
  ctx.myPlayerInfo.assignedColor = "red";
  EXPECT_EQ(ctx.LocalColour(), Colour::None);  // exact, case-sensitive texts only
  ctx.myPlayerInfo.assignedColor = "YELLOW";
  EXPECT_EQ(ctx.LocalColour(), Colour::Yellow);
}

TEST(LudoScreenRecords, PublicRoomWritesBelowItsPool) {
  LudoWorldOptions o;
  o.isPublic = true;
  o.roomId = "abc";
  o.bots = true;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>(40, 1));
  w.WriteDice(1, std::vector<int>(40, 1));
  w.Start();
  w.RunFor(3);
  db::Json all = w.store().Read("cash_pb/two/50/room/abc/game_play/R/all");
  ASSERT_FALSE(all.is_null());
  EXPECT_EQ(w.screen(0)->match().state().rollCounter[0] > 1, true);
}

// dRl and mvt keep the three newest counters (and "-1"); all/<n> keeps every roll.
TEST(LudoScreenRecords, RollAndMoveRecordsTrimToThreeCounters) {
  LudoWorldOptions o;
  o.thinkSeconds = 0.1;
  LudoWorld w(o);
  // RED: 6 then 2 every turn (a token out, then a move); GREEN: 1s (it never moves).
  std::vector<int> red{1};
  for (int i = 0; i < 40; ++i) {
    red.push_back(6);
    red.push_back(2);
  }
  w.WriteDice(0, red);
  w.WriteDice(1, std::vector<int>(80, 1));
  w.Start();
  GameScript* redApp = w.screen(Colour::Red);
  const std::vector<std::set<int>> expected = {{1}, {1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 6}};
  for (int k = 1; k <= 6; ++k) {
    SCOPED_TRACE("after roll/move " + std::to_string(k));
    ASSERT_TRUE(w.RunUntil(
        [&] {
          return !w.Read("game_play/R/all/" + std::to_string(k)).is_null() &&
                 CounterKeys(w.Read("game_play/R/mvt")).count(k) == 1;
        },
        60));
    db::Json dRl = w.Read("game_play/R/dRl");
    db::Json mvt = w.Read("game_play/R/mvt");
    // The next roll may already be written when the move is: accept the state after k or k+1 rolls.
    std::set<int> rollKeys = CounterKeys(dRl);
    EXPECT_TRUE(rollKeys == expected[static_cast<size_t>(k - 1)] ||
                (k < 6 && rollKeys == expected[static_cast<size_t>(k)]));
    EXPECT_EQ(CounterKeys(mvt), expected[static_cast<size_t>(k - 1)]);
    ASSERT_TRUE(dRl.contains("-1"));
    EXPECT_TRUE(dRl["-1"].is_number());  // the server time of the write
    EXPECT_GE(dRl["-1"].get<int64_t>(), w.world().Options().start_ms);
    ASSERT_TRUE(mvt.contains("-1"));
    for (int n = 1; n <= k; ++n) EXPECT_EQ(w.Read("game_play/R/all/" + std::to_string(n)), red[static_cast<size_t>(n)]);
  }
  // The archive keeps every roll for the three-sixes rule; the live map only three.
  EXPECT_GE(redApp->diceArchiveMap(Colour::Red).size(), 6u);
  EXPECT_LE(redApp->diceRollMap(Colour::Red).size(), 4u);
  // GREEN saw the same moves.
  EXPECT_EQ(w.screen(Colour::Green)->match().state().steps, redApp->match().state().steps);
}

// The own roll and move records are stored even when the screen ends before their writes
// complete; the completions then leave the ended screen alone and the App goes on.
TEST(LudoScreenRecords, WritesCompletingAfterTheScreenEndedLeaveItAlone) {
  struct Case {
    const char* what;
    bool move;  // end the screen right after the move record's write, not the roll's
  } cases[] = {{"roll record", false}, {"move record", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LudoWorldOptions o;
    o.bots = false;
    LudoWorld w(o);
    w.WriteDice(0, std::vector<int>(24, 6));
    w.WriteDice(1, std::vector<int>(24, 1));
    w.Start();
    GameScript* r = w.screen(Colour::Red);
    ASSERT_TRUE(TapDie(w, 0));  // fetches the first chunk
    ASSERT_TRUE(w.RunUntil([&] { return r->dice().Size() > 0; }, 2));
    ASSERT_TRUE(TapDie(w, 0));  // a six
    if (k.move) {
      w.RunFor(0.2);
      ASSERT_TRUE(r->diceSent);
      Button* first = r->scene().buttons[MakeToken(Colour::Red, 1)];
      ASSERT_TRUE(w.RunUntil([&] { return first->interactable; }, 2));
      ASSERT_TRUE(first->Press());
      EXPECT_FALSE(r->moveSent);
    } else {
      EXPECT_FALSE(r->diceSent);
    }
    // The write's completion is still queued when the screen goes.
    w.app(0).engine().SwitchSceneNow("Main Menu");
    ASSERT_EQ(w.app(0).engine().FindController<GameScript>(), nullptr);
    w.RunFor(0.5);
    EXPECT_EQ(w.Read("game_play/R/all/1"), 6);
    if (k.move) EXPECT_EQ(CounterKeys(w.Read("game_play/R/mvt")), (std::set<int>{1}));
    EXPECT_NE(w.app(0).engine().Find("MainMenuStandIn"), nullptr);
  }
}

// Another seat's records are replayed one by one in counter order, whatever the value holds.
TEST(LudoScreenRecords, ReplayStrictlyInCounterOrder) {
  LudoWorldOptions o;
  o.bots = false;
  LudoWorld w(o);
  w.WriteDice(1, std::vector<int>(40, 1));
  w.Start({Colour::Green});
  GameScript* g = w.screen(size_t{0});
  auto& st = g->match().state();
  const std::string seat = w.GamePlayPath() + "/R";
  w.RunFor(0.5);
  ASSERT_TRUE(g->global_listenDiceRoll);
  EXPECT_EQ(g->playerTurn(), Colour::Red);

  struct Step {
    const char* what;
    const char* path;
    const char* json;
    int rollCounter;  // RED's roll counter on GREEN's phone afterwards
    int moveCounter;
    Colour turn;
  } steps[] = {
      {"members only above the expected counter", "dRl", R"({"5":1,"6":1,"7":1,"-1":0})", 1, 1, Colour::Red},
      {"a value that is not a map", "dRl", R"("garbage")", 1, 1, Colour::Red},
      {"a face no die shows", "dRl", R"({"1":9,"-1":0})", 1, 1, Colour::Red},
      {"members 1-3: only 1 replays", "dRl", R"({"1":1,"2":1,"3":1,"-1":0})", 2, 1, Colour::Green},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    w.WriteRaw(seat + "/" + s.path, db::Json::parse(s.json));
    w.RunFor(1.5);
    EXPECT_EQ(st.rollCounter[0], s.rollCounter);
    EXPECT_EQ(st.moveCounter[0], s.moveCounter);
    EXPECT_EQ(g->playerTurn(), s.turn);
  }
  // The archive holds every member seen, the live map the latest value.
  EXPECT_EQ(g->diceArchiveMap(Colour::Red).size(), 6u);
  EXPECT_TRUE(w.app(0).engine().LogContains("dRl of RED: roll 1 with face 9 ignored"));
  EXPECT_EQ(g->diceRollMap(Colour::Red).size(), 3u);

  // GREEN rolls a 1 (nothing to move): RED's roll 2, already received, replays at once; 3 waits.
  TapDie(w, 0);
  w.RunFor(0.3);
  TapDie(w, 0);
  w.RunFor(2.0);
  EXPECT_EQ(st.rollCounter[1], 2);
  EXPECT_EQ(st.rollCounter[0], 3);
  EXPECT_EQ(g->playerTurn(), Colour::Green);
  TapDie(w, 0);
  w.RunFor(2.0);
  EXPECT_EQ(st.rollCounter[0], 4);  // roll 3 replayed once RED was waited for again

  // A six from RED: every RED token may leave base; the move records replay in order too.
  TapDie(w, 0);
  w.WriteRaw(seat + "/dRl", db::Json::parse(R"({"4":6,"-1":0})"));
  w.RunFor(2.0);
  ASSERT_EQ(g->playerTurn(), Colour::Red);
  ASSERT_TRUE(g->global_listenPlayerMovement);
  w.WriteRaw(seat + "/mvt", db::Json::parse(R"({"2":1,"-1":0})"));
  w.RunFor(1.0);
  EXPECT_EQ(st.moveCounter[0], 1);
  EXPECT_EQ(st.steps[MakeToken(Colour::Red, 1)], 0);
  w.WriteRaw(seat + "/mvt", db::Json::parse(R"({"1":3,"2":1,"-1":0})"));
  w.RunFor(1.5);
  EXPECT_EQ(st.moveCounter[0], 2);
  EXPECT_EQ(st.steps[MakeToken(Colour::Red, 3)], 1);
  EXPECT_EQ(st.steps[MakeToken(Colour::Red, 1)], 0);  // move 2 waits for RED's next roll
  EXPECT_EQ(g->playerTurn(), Colour::Red);
  EXPECT_TRUE(g->global_listenDiceRoll);
  // The own seat's records are never replayed: GREEN's node holds only what GREEN wrote.
  EXPECT_EQ(CounterKeys(w.Read("game_play/G/dRl")), (std::set<int>{1, 2, 3}));
}

// The dice list: index n for the n-th roll, chunks fetched when the list is too short.
TEST(LudoScreenDice, ChunksAreFetchedWhenTheListIsShort) {
  LudoWorldOptions o;
  o.bots = false;
  LudoWorld w(o);
  std::vector<int> red(24, 1);
  red[12] = 3;
  w.WriteDice(0, red, 12);  // chunks 0 and 12
  w.WriteDice(1, std::vector<int>(40, 1));
  w.Start();
  GameScript* r = w.screen(Colour::Red);
  GameScript* g = w.screen(Colour::Green);
  auto& st = r->match().state();
  // The first tap only fetches (nothing read yet); taps while it runs share the fetch.
  TapDie(w, 0);
  r->DiceRoll();
  EXPECT_EQ(r->dice().FetchCount(), 1);
  w.RunFor(0.2);
  EXPECT_EQ(r->dice().Size(), 12u);
  EXPECT_EQ(r->dice().AppendCount(), 1);
  EXPECT_EQ(st.rollCounter[0], 1);
  auto playRound = [&] {
    // RED rolls a 1 (passes), GREEN rolls a 1 (passes).
    EXPECT_TRUE(TapDie(w, 0));
    w.RunFor(1.0);
    TapDie(w, 1);
    w.RunFor(0.2);
    TapDie(w, 1);
    w.RunFor(1.0);
  };
  for (int n = 1; n <= 11; ++n) playRound();
  EXPECT_EQ(st.rollCounter[0], 12);
  ASSERT_EQ(r->playerTurn(), Colour::Red);
  // Roll 12: the list holds 12 faces (0-11): it fetches the chunk keyed 12 and does not roll.
  TapDie(w, 0);
  w.RunFor(0.5);
  EXPECT_EQ(st.rollCounter[0], 12);
  EXPECT_TRUE(w.Read("game_play/R/all/12").is_null());
  EXPECT_EQ(r->dice().Size(), 24u);
  // The next tap rolls index 12.
  TapDie(w, 0);
  w.RunFor(1.0);
  EXPECT_EQ(w.Read("game_play/R/all/12"), 3);
  EXPECT_EQ(g->match().state().rollCounter[0], 13);
  EXPECT_EQ(r->dice().Copy(), red);  // an exact copy of the server's list
}

TEST(LudoScreenDice, OverlappingFetchesAppendOnceAndBadChunksAreRefused) {
  World world;
  auto store = db::AttachStore(world);
  db::Database admin = db::ConnectAdmin(world, *store);
  App& app = world.AddApp("one");
  db::Database conn = db::ConnectApp(app, *store);
  admin.Ref("room/dm/0/0").SetValue(db::Json::array({4, 5, 6}));
  admin.Ref("room/dm/1/0").SetValue(db::Json::array({1, 9, 2}));
  admin.Ref("room/dm/1/3").SetValue(db::Json::array({2}));
  world.DrainWorkers();
  world.Step(0.01);
  std::vector<std::string> lines;
  std::mutex mu;
  auto log = [&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(l);
  };
  auto good = DiceSource::Create(conn.Ref("room/dm/0"), log);
  TaskHandle a = good->ReadDR();
  TaskHandle b = good->ReadDR();
  EXPECT_FALSE(a.IsCompleted());
  EXPECT_EQ(good->FetchCount(), 1);
  world.DrainWorkers();
  EXPECT_TRUE(a.IsCompleted());
  EXPECT_TRUE(b.IsCompleted());
  EXPECT_EQ(good->Copy(), (std::vector<int>{4, 5, 6}));
  // The next fetch asks for key 3, which is not there: nothing appended.
  good->ReadDR();
  world.DrainWorkers();
  EXPECT_EQ(good->Size(), 3u);
  EXPECT_EQ(good->FetchCount(), 2);

  auto bad = DiceSource::Create(conn.Ref("room/dm/1"), log);
  bad->ReadDR();
  world.DrainWorkers();
  EXPECT_EQ(bad->Size(), 0u);
  EXPECT_EQ(bad->RefusedCount(), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("dice chunk 0 refused"), std::string::npos) << lines.back();

  struct Case {
    const char* json;
    bool ok;
  } cases[] = {{"[1,2,3,4,5,6]", true}, {"[3.0]", true},     {"[0]", false},     {"[7]", false},
               {"[2.5]", false},         {R"(["1"])", false}, {"{}", false},      {"[]", false},
               {R"({"0":2,"1":3})", true}, {R"({"1":2})", false}, {"null", false}, {"5", false}};
  for (const auto& c : cases) {
    std::vector<int> out;
    std::string why;
    EXPECT_EQ(ParseDiceChunk(db::Json::parse(c.json), out, &why), c.ok) << c.json << " " << why;
  }
}

// The finishing number: armed in the third overshooting turn, used by the next roll, and
// recorded under impH; one pending while the list is exhausted is spent by the fetching tap.
TEST(LudoScreenDice, FinishingNumberAndItsImpHRecord) {
  struct Case {
    const char* what;
    bool listRunsOut;
  } cases[] = {{"list long enough", false}, {"list exhausted at the fourth roll", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LudoWorldOptions o;
    o.tokenReqToWin = 1;
    o.thinkSeconds = 0.1;
    LudoWorld w(o);
    // RED rolls 5, 5, 5 with its token I two squares short of the finish, then the list says 1.
    std::vector<int> red{1, 5, 5, 5};
    if (!c.listRunsOut)
      for (int i = 0; i < 20; ++i) red.push_back(1);
    w.WriteDice(0, red, 12);
    w.WriteDice(1, std::vector<int>(40, 1));
    w.Start();
    ludo::TokenId t = MakeToken(Colour::Red, 1);
    int n = w.screen(size_t{0})->match().N(Colour::Red);
    for (size_t i = 0; i < w.size(); ++i) PlaceToken(*w.screen(i), t, n - 2);
    GameScript* r = w.screen(Colour::Red);
    if (c.listRunsOut) {
      ASSERT_TRUE(w.RunUntil([&] { return r->match().state().finishImposeCount[0] == 3; }, 60));
      // The fourth tap takes the finishing number and finds the list too short.
      ASSERT_TRUE(w.RunUntil([&] { return r->dice().FetchCount() >= 2 && r->match().PendingFinishNumber(Colour::Red) < 0; }, 60));
      EXPECT_EQ(r->match().state().rollCounter[0], 4);
      w.WriteDice(0, std::vector<int>(20, 1), 12, 4);
      ASSERT_TRUE(w.RunUntil([&] { return !w.Read("game_play/R/all/4").is_null(); }, 30));
      EXPECT_EQ(w.Read("game_play/R/all/4"), 1);
      EXPECT_TRUE(w.Read("game_play/R/impH").is_null());
      continue;
    }
    ASSERT_TRUE(w.RunUntil([&] { return !w.Read("game_play/R/all/4").is_null(); }, 60));
    EXPECT_EQ(w.Read("game_play/R/all/1"), 5);
    EXPECT_EQ(w.Read("game_play/R/all/3"), 5);
    EXPECT_EQ(w.Read("game_play/R/all/4"), 2);  // the finishing number, not the list's 1
    std::string hash = ludo::ImpHash(Context(w.app(0)).myPlayerInfo.userId, 4);
    std::string path = "game_play/R/impH/0";
    std::string seg;
    for (char ch : hash + "/") {
      if (ch == '/') {
        if (!seg.empty()) path += "/" + seg;
        seg.clear();
      } else {
        seg += ch;
      }
    }
    EXPECT_EQ(w.Read(path), 1) << path;
    // Both phones see the token home and RED ranked.
    ASSERT_TRUE(w.RunUntil([&] { return w.screen(size_t{1})->match().state().totalInHouse[0] == 1; }, 30));
    EXPECT_EQ(r->match().state().totalInHouse[0], 1);
    EXPECT_EQ(r->match().state().finishImposeCount[0], 0);
  }
}

}  // namespace
}  // namespace kv::match::testing
