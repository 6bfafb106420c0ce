// A whole two-seat public match played through the window by clicks only: the person
// signs in, taps "2 PLAYERS", meets the desk's bot phone through matchmaking, clicks the
// die and the tokens where the window draws them until the result screen, and goes back
// to the lobby with the balances the server settled. The World runs on its own clock.
#include <gtest/gtest.h>

#include "lobby/main_menu_script.h"
#include "match/game_script.h"
#include "render/click_player.h"
#include "render/render_fixture.h"
#include "server/server_functions.h"
#include "sim/local_table.h"
#include "sim/ludo_bot.h"

namespace kv::render::testing {
namespace {

TEST(RenderMatch, TwoSeatMatchByClicksToTheResultScreen) {
  sim::TableOptions o;
  o.seed = 21;
  o.botThinkSeconds = 0.1;
  o.frameSeconds = 0.1;
  sim::LocalTable table(o);
  auto window = OpenWindow(360, 640);
  ASSERT_TRUE(window);
  App& app = table.person();
  Engine& e = app.engine();
  World& world = table.world();
  ASSERT_TRUE(SignInThroughWindow(table, *window, "9811122233", "Mira"));

  auto* mm = e.FindController<lobby::MainMenuScript>();
  ASSERT_NE(mm, nullptr);
  Dropdown* stakes = mm->widgets().amountDropdown_2p;
  ASSERT_TRUE(RunWindowed(world, *window, app,
                          [&] { return mm->widgets().depositText->text == "100" && !stakes->options().empty(); }, 30));
  const int stake = mm->betAmount_2P;
  ASSERT_GT(stake, 0);
  ASSERT_TRUE(ClickNode(*window, app, &mm->widgets().twoPlayerButton->node()));
  ASSERT_TRUE(RunWindowed(world, *window, app, [&] { return sim::LudoBot::Screen(app) != nullptr; }, 120))
      << "no match through matchmaking";
  EXPECT_EQ(table.botsStarted(), 1);

  ClickPlayer player(*window, app, 5, 0.2);
  auto resultShown = [&] {
    Node* done = e.Find("gameCompletedScreen");
    return e.CurrentScene() == "Ludo" && done && done->visible_in_tree();
  };
  ASSERT_TRUE(RunWindowed(world, *window, app, resultShown, 2400, 0.1, [&] { player.Step(0.1); }))
      << "no result after " << player.dieClicks() << " die clicks and " << player.tokenClicks() << " token clicks";
  EXPECT_GT(player.dieClicks(), 10);
  EXPECT_GT(player.tokenClicks(), 4);
  match::GameScript* gs = e.FindController<match::GameScript>();
  ASSERT_NE(gs, nullptr);
  ASSERT_FALSE(gs->winCalls.empty());
  const bool won = gs->winCalls.front() == gs->localColour();
  Tick(world, *window, app);
  RgbImage shot = window->ReadPixels();
  SaveShot(shot, "result");
  // The title "Match over" is drawn on the result screen.
  Node* title = e.Find("gameCompletedScreen/Title");
  ASSERT_NE(title, nullptr);
  const Placed* tp = window->placement().Find(title);
  ASSERT_NE(tp, nullptr);
  Rect tb = tp->Bounds();
  Vec2 a = window->view().ToWindow({tb.x0, tb.y1}), z = window->view().ToWindow({tb.x1, tb.y0});
  EXPECT_GT(InkPixels(shot, a.x, a.y, z.x, z.y, Color{0.08f, 0.06f, 0.14f}), 30);

  // Back to the lobby with the button on the result screen; the server has settled the pot.
  ASSERT_TRUE(ClickNode(*window, app, e.Find("yesGameCompletedButton")));
  ASSERT_TRUE(RunWindowed(world, *window, app, [&] {
    auto* menu = e.FindController<lobby::MainMenuScript>();
    return e.CurrentScene() == lobby::kMainMenuScene && menu && menu->widgets().menuScrollView->visible_in_tree() &&
           menu->widgets().depositText->text == std::to_string(100 - stake) &&
           (!won || menu->widgets().balanceText->text != "\u20B90");
  }, 60)) << (won ? "won" : "lost") << " at " << stake;
  world.RunFor(2);
  EXPECT_TRUE(table.server().Reconcile().ok);
}

}  // namespace
}  // namespace kv::render::testing
