#pragma once
// A bot player for the "Ludo" screen of one App. It acts only through the screen, as a
// person would: when the die is ready on its own turn (the dice frame shown and the die
// button interactable) it taps the die; when some of its own tokens are highlighted with
// interactable buttons it taps one of them. Each action waits a short "thinking" time
// first. Add it to the World (World::AddSteppable) or call Step yourself each frame.
#include <cstdint>

#include "match/core/ludo_sim.h"
#include "platform/world.h"

namespace kv::match {
class GameScript;
}  // namespace kv::match

namespace kv::sim {

struct BotOptions {
  uint64_t seed = 1;          // which highlighted token it picks
  double thinkSeconds = 0.2;  // delay before each tap
};

class LudoBot : public Steppable {
 public:
  explicit LudoBot(App& app, BotOptions options = {});
  void Step(double dt) override;

  // A bot that stops acting (a player who walks away); it resumes when set back.
  bool paused = false;
  int dieTaps() const { return die_taps_; }
  int tokenTaps() const { return token_taps_; }
  App& app() { return app_; }

  // The App's live match screen, or nullptr (another scene, or the screen is leaving).
  static match::GameScript* Screen(App& app);

 private:
  App& app_;
  BotOptions options_;
  ludo::SplitMix64 rng_;
  double waited_ = 0;
  int die_taps_ = 0;
  int token_taps_ = 0;
};

}  // namespace kv::sim
