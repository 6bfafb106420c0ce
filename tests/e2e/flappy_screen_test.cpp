// The duel screen against a scripted room (no server functions): the presence marks,
// the score published after a crash, the opponent's score read from the room, and the
// result screen's draw, loss and forced-result flag.
#include <gtest/gtest.h>

#include "flappy/flappy_completion_script.h"
#include "flappy/flappy_context.h"
#include "flappy/flappy_game_manager.h"
#include "flappy/flappy_scene.h"
#include "match/match_context.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "support/fixed_session.h"

namespace kv::flappy {
namespace {

using Json = nlohmann::json;

class FlappyScreen : public ::testing::Test {
 protected:
  static WorldOptions Options() {
    WorldOptions wo;
    wo.rethrow_controller_errors = true;
    wo.frame_dt = 1.0 / 30;
    return wo;
  }
  void SetUp() override {
    auto db = db::ConnectApp(app, *store);
    db.SetAuthUid("me");
    app.Provide<db::Database>(std::make_shared<db::Database>(db));
    app.Provide<UserSession>(support::PlayerSession("me"));
    RegisterFlappyScene(app.engine());
    auto& f = Context(app);
    match::LudoPlayer me, other;
    me.userId = "me";
    me.userName = "Me";
    other.userId = "op";
    other.userName = "Opal";
    f.allPlayers = {me, other};
    match::Context(app).gameRoomId = "S1";
    match::Context(app).gameEntryFee = 10;
  }
  Json Read(const std::string& rel) { return store->Read("pvt/rooms/S1/" + rel); }
  // The other phone and the server, as admin writes: the store has no rules installed.
  void Write(const std::string& rel, const Json& v) { admin.Root().Child("pvt/rooms/S1/" + rel).SetValue(v); }
  FlappyGameManager& M() { return *app.engine().FindController<FlappyGameManager>(); }
  FlappyCompletionScript& C() { return *app.engine().FindController<FlappyCompletionScript>(); }

  World world{Options()};
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  App& app = world.AddApp("me");
  db::Database admin = db::ConnectAdmin(world, *store);
};

TEST_F(FlappyScreen, WaitsForTheOpponentThenPublishesTheScoreOfACrash) {
  app.engine().SwitchSceneNow(kFlappyScene);
  EXPECT_EQ(M().widgets().opponentNameLabel->text, "OPAL");
  EXPECT_EQ(M().myIndex, 0);
  world.RunFor(1);
  EXPECT_EQ(Read("j/me"), Json(1));
  EXPECT_TRUE(M().widgets().gameStartOverlay->visible());
  world.RunFor(5);
  EXPECT_EQ(Context(app).state, GameState::WaitingToStart) << "the overlay has no time limit";
  Write("j/op", 1);
  ASSERT_TRUE(world.RunUntil([&] { return Context(app).state == GameState::Playing; }, 7));
  EXPECT_FALSE(M().widgets().gameStartOverlay->visible());
  // No taps: the bird falls and crashes, -3 is published and the countdown pauses play.
  ASSERT_TRUE(world.RunUntil([&] { return M().flight().crashes() == 1; }, 3));
  EXPECT_EQ(M().myScore, -3);
  EXPECT_EQ(Context(app).state, GameState::WaitingToStart);
  EXPECT_TRUE(M().widgets().negativeScoreLabel->node().visible());
  int64_t paused_at = M().flight().play_ms();
  world.RunFor(0.5);
  EXPECT_EQ(Read("g_p/0/s"), Json(-3));
  EXPECT_EQ(M().flight().play_ms(), paused_at);
  // A tap during the countdown does nothing.
  M().widgets().tapArea->Press();
  EXPECT_TRUE(M().flight().taps().empty());
  // The opponent's score comes from the room.
  Write("g_p/1", Json{{"s", 7}});
  world.RunFor(0.2);
  EXPECT_EQ(M().widgets().opponentScoreLabel->text, "7");
  EXPECT_EQ(M().opponentScore, 7);
}

TEST_F(FlappyScreen, TheResultScreenReportsWaitsAndShowsDrawOrLoss) {
  app.engine().SwitchSceneNow(kFlappyScene);
  Write("j/op", 1);
  ASSERT_TRUE(world.RunUntil([&] { return M().showFinishView; }, 1200));
  // The final scoreboard carries the tap log; the report follows.
  Json board = Read("g_p/0");
  EXPECT_EQ(board["f"], Json(M().myScore));
  EXPECT_FALSE(board.contains("t")) << "no tap, an empty log";
  world.RunFor(0.5);
  EXPECT_EQ(Read("r/me"), Json(M().myScore));
  EXPECT_TRUE(C().widgets().waitView->visible());
  Write("w", Json{{"s", 0}});
  world.RunFor(0.2);
  EXPECT_EQ(C().widgets().statusHeadingLabel->text, "MATCH DRAW");
  EXPECT_EQ(C().widgets().statusSubHeadingLabel->text, "Match fee will be refunded");
  Write("w", Json{{"s", 1}, {"u", "op"}});
  world.RunFor(0.2);
  EXPECT_EQ(C().widgets().statusHeadingLabel->text, "You Lost This Match");
  EXPECT_TRUE(C().widgets().lossView->visible());
  // A result without its winner changes nothing.
  Write("w", Json{{"s", 1}});
  world.RunFor(0.2);
  EXPECT_EQ(C().widgets().statusHeadingLabel->text, "You Lost This Match");
  EXPECT_TRUE(Read("f").is_null());
  world.RunFor(90);
  EXPECT_EQ(Read("f"), Json(1));
  EXPECT_TRUE(C().resultForced);
}

}  // namespace
}  // namespace kv::flappy
