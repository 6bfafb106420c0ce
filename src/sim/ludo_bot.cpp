/*
 * Taps the match screen for a player: each step looks up the live screen, gathers what can be
 * tapped, and presses once something has been tappable for the thinking time. If nothing can be
 * tapped, or the bot is paused, the wait starts again from zero.
 */
#include "sim/ludo_bot.h"

#include <vector>

#include "match/game_script.h"
#include "platform/engine/engine.h"

namespace kv::sim {

LudoBot::LudoBot(App& app, BotOptions options) : app_(app), options_(options), rng_(options.seed) {}

match::GameScript* LudoBot::Screen(App& app) {
  Engine& e = app.engine();
  // A pending scene change means the screen is on its way out, so it is not tapped.
  if (e.CurrentScene() != "Ludo" || !e.PendingScene().empty()) return nullptr;
  auto* gs = e.FindController<match::GameScript>();
  if (!gs || gs->HasLeft()) return nullptr;
  return gs;
}

void LudoBot::Step(double dt) {
  match::GameScript* gs = paused ? nullptr : Screen(app_);
  if (!gs) {
    waited_ = 0;
    return;
  }
  const match::LudoScene& s = gs->scene();
  ludo::Colour own = gs->localColour();
  // What the player sees: own highlighted tokens with live buttons, or the die ready.
  std::vector<Button*> tokens;
  for (int k = 1; k <= 4 && ludo::IsSeatColour(own); ++k) {
    auto t = static_cast<size_t>(ludo::MakeToken(own, k));
    Button* b = s.buttons[t];
    if (s.borders[t]->visible_in_tree() && b->interactable && b->enabled && b->node().visible_in_tree())
      tokens.push_back(b);
  }
  bool dieReady = s.diceFrame->visible_in_tree() && s.DiceRollButton->interactable &&
                  s.DiceRollButton->node().visible_in_tree();
  if (tokens.empty() && !dieReady) {
    waited_ = 0;
    return;
  }
  waited_ += dt;
  if (waited_ < options_.thinkSeconds) return;
  waited_ = 0;
  // Highlighted tokens come before the die; one tap is tried per wait.
  if (!tokens.empty()) {
    Button* pick = tokens[static_cast<size_t>(rng_.next() % tokens.size())];
    // Counted only if Press reports success.
    if (pick->Press()) ++token_taps_;
  } else if (s.DiceRollButton->Press()) {
    ++die_taps_;
  }
}

}  // namespace kv::sim
