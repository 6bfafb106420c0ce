/*
 * Builds the duel's screen in two stages: first the node tree, then the controllers that work on
 * it. While nodes are added, pointers to them are gathered in two plain structs, one for play and
 * one for the result view, and those structs are handed to the controllers at the end. The
 * completion script also receives the game manager, so the manager has to exist first.
 * Registration wraps the same build in a callback, so entering the scene by name builds a tree
 * with the registered settings.
 */
#include "flappy/flappy_scene.h"

#include "flappy/flappy_completion_script.h"
#include "flappy/flappy_context.h"
#include "flappy/flappy_game_manager.h"
#include "match/flow/sound_manager_script.h"
#include "platform/engine/widgets.h"

namespace kv::flappy {

FlappyScene BuildFlappyScene(Engine& engine, Node& root, const FlightSettings& settings) {
  FlappyWidgets w;
  w.gameBackground = &AddPanel(root, "gameBackground", {600, 500, 0}, {1200, 1000}, Color(0.55f, 0.8f, 0.95f));
  w.gameBackground->Add<StateMachine>();
  Node& field = root.AddChild("field");
  w.ground = &AddPanel(field, "ground", {600, 0, 0}, {1200, 40}, Color(0.6f, 0.45f, 0.25f));
  // With speed 0 the ground starts still, in step with the manager's groundSpeed, which also
  // begins at 0.
  w.ground->Add<StateMachine>().speed = 0;
  w.pipes = &field.AddChild("pipes");
  w.bird = &AddPanel(field, "bird", {200, 500, 0}, {60, 60}, Color(1, 0.85f, 0.1f));
  // As a child of the bird the pop-up travels with it; its offset of 60 puts it at height 560
  // while the bird is at 500.
  w.scoreText = &AddLabel(*w.bird, "scoreText", {0, 60, 0}, {80, 40}, "", 28);
  w.scoreText->node().SetVisible(false);
  w.tapArea = &AddButton(root, "tapArea", {600, 500, 0}, {1200, 1000}, "");
  // A clear image lets the field show through a button that spans the whole 1200 by 1000 screen.
  w.tapArea->node().Get<ImageView>()->color = Color::Clear();
  Node& hud = root.AddChild("hud");
  w.startLabel = &AddLabel(hud, "startLabel", {600, 900, 0}, {400, 50}, "Game Starts In", 32);
  w.myScoreLabel = &AddLabel(hud, "myScoreLabel", {600, 840, 0}, {400, 60}, "3", 48);
  w.negativeScoreLabel = &AddLabel(hud, "negativeScoreLabel", {600, 780, 0}, {200, 50}, "-3", 36, Color(0.9f, 0.1f, 0.1f));
  w.negativeScoreLabel->node().SetVisible(false);
  w.timerLabel = &AddLabel(hud, "timerLabel", {1100, 950, 0}, {120, 50}, "", 32);
  w.opponentNameLabel = &AddLabel(hud, "opponentNameLabel", {120, 950, 0}, {240, 40}, "", 22);
  w.opponentScoreLabel = &AddLabel(hud, "opponentScoreLabel", {120, 905, 0}, {240, 40}, "0", 28);
  w.gameStartOverlay = &AddPanel(root, "gameStartOverlay", {600, 500, 0}, {1200, 1000}, Color(0, 0, 0, 0.6f));
  AddLabel(*w.gameStartOverlay, "waitingLabel", {0, 0, 0}, {800, 60}, "Waiting for the opponent...", 32, Color::White());
  w.gameStartOverlay->SetVisible(false);
  Node& sounds = root.AddChild("SoundManager");
  engine.AddController<match::flow::SoundManagerScript>(sounds);

  // The completion view: the wait panel, the loss panel drawn over it, the win panel.
  w.gameCompletionView = &AddPanel(root, "gameCompletionView", {600, 500, 0}, {1200, 1000}, Color(1, 1, 1, 0.95f));
  w.gameCompletionView->SetVisible(false);
  // Positions below are offsets from the middle of this view: x 250 lands at 600 + 250 = 850 on
  // the screen, and x -250 at 350.
  Node& cv = *w.gameCompletionView;
  CompletionWidgets c;
  c.opponentNameHeadingLabel = &AddLabel(cv, "opponentNameHeadingLabel", {250, 350, 0}, {300, 40}, "", 24);
  c.opponentScoreLabel = &AddLabel(cv, "opponentScoreLabel", {250, 300, 0}, {300, 50}, "", 32);
  AddLabel(cv, "selfHeadingLabel", {-250, 350, 0}, {300, 40}, "Your Score", 24);
  c.selfScoreLabel = &AddLabel(cv, "selfScoreLabel", {-250, 300, 0}, {300, 50}, "", 32);
  c.waitView = &AddPanel(cv, "waitView", {0, -50, 0}, {900, 500}, Color::White());
  AddLabel(*c.waitView, "waitLabel", {0, 120, 0}, {800, 50}, "Waiting for the result...", 28);
  c.timerImage = AddPanel(*c.waitView, "timerImage", {0, 0, 0}, {120, 120}, Color(0.2f, 0.5f, 0.9f)).Get<ImageView>();
  c.lossView = &AddPanel(cv, "lossView", {0, -50, 0}, {900, 500}, Color::White());
  c.statusHeadingLabel = &AddLabel(*c.lossView, "statusHeadingLabel", {0, 100, 0}, {800, 60}, "", 36);
  c.statusSubHeadingLabel = &AddLabel(*c.lossView, "statusSubHeadingLabel", {0, 0, 0}, {800, 100}, "", 24);
  c.lossView->SetVisible(false);
  c.winView = &AddPanel(cv, "winView", {0, -50, 0}, {900, 500}, Color::White());
  AddLabel(*c.winView, "winHeadingLabel", {0, 150, 0}, {800, 60}, "You Won", 36);
  c.winAmountLabel = &AddLabel(*c.winView, "winAmountLabel", {0, 60, 0}, {800, 60}, "", 40);
  c.taxinfoLabel = &AddLabel(*c.winView, "taxinfoLabel", {0, -40, 0}, {800, 60}, "", 22);
  c.winView->SetVisible(false);
  // Sits under the three result panels, which share one place and reach down to -50 - 250 = -300;
  // the button's top edge is at -340.
  c.backButton = &AddButton(cv, "backButton", {0, -380, 0}, {300, 80}, "LOBBY");

  Node& host = root.AddChild("FlappyGameManager");
  FlappyScene scene;
  // The manager takes the widget struct by value, so each pointer must be set before this call; a
  // later change to w would not reach it.
  scene.manager = &engine.AddController<FlappyGameManager>(host, w, settings);
  scene.completion = &engine.AddController<FlappyCompletionScript>(cv, *scene.manager, c);
  return scene;
}

void RegisterFlappyScene(Engine& engine, FlightSettings settings) {
  // The callback keeps its own copy of the settings because it runs after this function has
  // returned.
  engine.RegisterScene(kFlappyScene, [settings](Engine& e, Node& root) { BuildFlappyScene(e, root, settings); });
}

}  // namespace kv::flappy
