// A Flappy duel on two phones with the real server functions: both screens wait for each
// other, bots fly through the screens' taps, the final scoreboards and reports go to the
// room, and the server's replay of the tap logs decides and pays. What each phone showed
// agrees with the replay. A practice match runs the same screen without the database.
#include <gtest/gtest.h>

#include "flappy/flappy_completion_script.h"
#include "flappy/flappy_context.h"
#include "flappy/flappy_game_manager.h"
#include "flappy/flappy_scene.h"
#include "match/ludo_player.h"
#include "match/match_context.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/schema.h"
#include "server/private_rooms.h"
#include "server/server_functions.h"
#include "server/table_terms.h"
#include "sim/flappy_bot.h"
#include "support/fixed_session.h"

namespace kv::flappy {
namespace {

using Json = nlohmann::json;
namespace sch = kv::schema;

class FlappyDuelWorld : public ::testing::Test {
 protected:
  static WorldOptions Options() {
    WorldOptions wo;
    wo.rethrow_controller_errors = true;
    wo.frame_dt = 1.0 / 30;
    wo.seed = 3;
    return wo;
  }
  void SetUp() override {
    server.Attach(world, store);
    server.Start();
    world.RunFor(0.3);
  }
  App& Phone(const std::string& uid) {
    App& app = world.AddApp(uid);
    auto db = db::ConnectApp(app, *store);
    db.SetAuthUid(uid);
    app.Provide<db::Database>(std::make_shared<db::Database>(db));
    app.Provide<UserSession>(support::PlayerSession(uid));
    for (std::string_view k : {sch::user::kWinnings, sch::user::kChips, sch::user::kWithdrawals})
      db.Ref(sch::UserMember(uid, k)).SetValue(0);
    world.RunFor(0.2);
    server.OperatorCredit(uid, 100);
    RegisterFlappyScene(app.engine());
    world.RunFor(0.2);
    return app;
  }
  db::Database& Db(App& app) { return app.Get<db::Database>(); }
  int64_t Read(const std::string& path) { return store->Read(path).get<int64_t>(); }

  // Seats both phones at a paired Flappy table through their entry requests and opens the
  // duel screen on each, as the lobby does once the table has started.
  void SitAndOpen(const std::string& rid, std::vector<App*> apps) {
    server::TableTerms t;
    t.stake = 10;
    t.game = 1;
    server.private_rooms()->CreateTable(rid, t);
    world.RunFor(0.3);
    for (App* a : apps) {
      Json rec = {{"pi", {{"userName", a->Name()}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", a->Name()}}},
                  {"gid", rid},
                  {"t", 1}};
      Db(*a).Ref(sch::QueuePath(a->Name(), sch::queue::kTableEntry)).Push().SetValue(rec);
      world.RunFor(0.5);
    }
    ASSERT_EQ(store->Read(sch::PrivateRoomPath(rid) + "/game_started"), Json(true));
    Json players = store->Read(sch::PrivateRoomPath(rid) + "/players");
    for (App* a : apps) {
      auto& fc = Context(*a);
      fc.allPlayers.clear();
      for (const auto& p : players) {
        match::LudoPlayer lp;
        match::FromJson(p, lp);
        fc.allPlayers.push_back(lp);
      }
      fc.isPracticeMatch = false;
      auto& mc = match::Context(*a);
      mc.gameRoomId = rid;
      mc.gameEntryFee = 10;
      a->engine().SwitchSceneNow(kFlappyScene);
    }
  }
  FlappyGameManager& Manager(App& a) { return *a.engine().FindController<FlappyGameManager>(); }

  World world{Options()};
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  server::ServerFunctions server;
};

TEST_F(FlappyDuelWorld, TheScoresThePhonesShowAreTheServersReplay) {
  App& ana = Phone("ana");
  App& ben = Phone("ben");
  sim::FlappyBot bot_a(ana), bot_b(ben, false, 55'000);  // ben stops tapping after 55 s
  world.AddSteppable(&bot_a);
  world.AddSteppable(&bot_b);
  SitAndOpen("FD1", {&ana, &ben});
  EXPECT_TRUE(Manager(ana).widgets().gameStartOverlay->visible());
  // Both marked their presence: each starts its own countdown, then play.
  ASSERT_TRUE(world.RunUntil([&] { return Context(ana).state == GameState::Playing; }, 10));
  EXPECT_FALSE(Manager(ana).widgets().gameStartOverlay->visible());
  ASSERT_TRUE(world.RunUntil([&] { return !bot_a.shownResult().empty() && !bot_b.shownResult().empty(); }, 240));
  world.RunFor(1);

  EXPECT_EQ(store->Read(sch::PrivateRoomPath("FD1") + "/w"), (Json{{"s", 1}, {"u", "ana"}}));
  Json sc = store->Read("srv/flappy/FD1/sc");
  ASSERT_TRUE(sc[0].is_number() && sc[1].is_number()) << sc;
  EXPECT_EQ(bot_a.shownScore(), sc[0].get<int>());
  EXPECT_EQ(bot_b.shownScore(), sc[1].get<int>());
  EXPECT_EQ(bot_a.shownOpponentScore(), sc[1].get<int>());
  EXPECT_EQ(bot_b.shownOpponentScore(), sc[0].get<int>());
  EXPECT_GE(Manager(ana).flight().pipes_passed(), 5);
  EXPECT_GT(bot_a.taps(), 20);
  EXPECT_EQ(bot_a.shownResult(), "win");
  EXPECT_EQ(bot_b.shownResult(), "loss");
  auto* done_b = ben.engine().FindController<FlappyCompletionScript>();
  EXPECT_EQ(done_b->widgets().statusHeadingLabel->text, "You Lost This Match");
  auto* done_a = ana.engine().FindController<FlappyCompletionScript>();
  EXPECT_EQ(done_a->widgets().winAmountLabel->text, "\u20b920");
  // Paid by the server: 20 less the 10 % fee; nothing asked by the phones.
  EXPECT_EQ(Read(sch::UserMember("ana", sch::user::kWinnings)), 18);
  EXPECT_EQ(Read(sch::UserMember("ben", sch::user::kChips)), 90);
  // The forced-result flag is still written once the 90 s wait runs out.
  world.RunFor(95);
  EXPECT_EQ(store->Read(sch::PrivateRoomPath("FD1") + "/f"), Json(1));
  auto report = server.Reconcile();
  EXPECT_TRUE(report.ok) << report.Summary();
}

TEST_F(FlappyDuelWorld, APracticeMatchStartsAtOnceAndTouchesNoDatabase) {
  App& p = Phone("pia");
  sim::FlappyBot bot(p);
  world.AddSteppable(&bot);
  Context(p).isPracticeMatch = true;
  Context(p).allPlayers.clear();
  Json before = store->Read("");
  p.engine().SwitchSceneNow(kFlappyScene);
  auto& m = Manager(p);
  EXPECT_EQ(m.widgets().opponentNameLabel->text, "Opponent Score");
  EXPECT_FALSE(m.widgets().gameStartOverlay->visible());
  // "Game Starts In" 3, 2, 1, 0, then "TAP", then play 5 s after the start.
  world.RunFor(0.5);
  EXPECT_EQ(m.widgets().startLabel->text, "Game Starts In");
  world.RunFor(4);
  EXPECT_EQ(m.widgets().myScoreLabel->text, "TAP");
  ASSERT_TRUE(world.RunUntil([&] { return Context(p).state == GameState::Playing; }, 2));
  EXPECT_EQ(m.widgets().opponentScoreLabel->text, "N/A");
  ASSERT_TRUE(world.RunUntil([&] { return bot.shownResult() == "win"; }, 80));
  auto* c = p.engine().FindController<FlappyCompletionScript>();
  EXPECT_EQ(c->widgets().winAmountLabel->text, "\u20b90");
  EXPECT_EQ(c->widgets().taxinfoLabel->text, "Processing Fee : \u20b90. Net Transfer Amount : \u20b90");
  EXPECT_EQ(c->widgets().opponentScoreLabel->text, "NA");
  EXPECT_EQ(store->Read(""), before);
}

}  // namespace
}  // namespace kv::flappy
