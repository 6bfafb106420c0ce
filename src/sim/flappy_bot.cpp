/*
 * Reads the Flappy screen afresh each step and acts only through its widgets: it taps while the
 * match runs, then copies scores and result from the finish view.
 */
#include "sim/flappy_bot.h"

#include "flappy/core/flappy_flight.h"
#include "flappy/flappy_completion_script.h"
#include "flappy/flappy_context.h"
#include "flappy/flappy_game_manager.h"
#include "platform/engine/engine.h"

namespace kv::sim {

void FlappyBot::Step(double) {
  Engine& e = app_.engine();
  // With a scene change pending, the controllers looked up next may be about to go.
  if (e.CurrentScene() != flappy::kFlappyScene || !e.PendingScene().empty()) return;
  auto* m = e.FindController<flappy::FlappyGameManager>();
  if (!m) return;
  if (flappy::Context(app_).state == flappy::GameState::Playing && !m->flight().Over()) {
    if (m->flight().play_ms() < give_up_ms_ && flappy::PilotWantsTap(m->flight()) && m->widgets().tapArea->Press())
      ++taps_;
  }
  auto* c = e.FindController<flappy::FlappyCompletionScript>();
  if (!c || !m->showFinishView) return;
  // An empty label counts as -1000, the header's mark for no score, because std::stoi throws on
  // text without a number; "NA" is caught below likewise.
  shown_ = std::stoi(c->widgets().selfScoreLabel->text.empty() ? "-1000" : c->widgets().selfScoreLabel->text);
  const std::string& opp = c->widgets().opponentScoreLabel->text;
  shown_opponent_ = opp == "NA" || opp.empty() ? -1000 : std::stoi(opp);
  const auto& w = c->widgets();
  if (w.winView->visible())
    result_ = "win";
  else if (w.lossView->visible())
    result_ = w.statusHeadingLabel->text == "MATCH DRAW" ? "draw" : "loss";
  if (!result_.empty() && back_ && w.backButton->node().visible_in_tree()) w.backButton->Press();
}

}  // namespace kv::sim
