#pragma once
// A player of the Ludo screen that uses only what the window shows and the mouse: when
// the frame round the die glows it clicks the die; when some tokens glow (their
// highlight is on screen) it clicks one of them. One click per think time, at the screen
// position the window draws the die or the token at.
#include <cstdint>

#include "match/core/ludo_sim.h"
#include "platform/render/window.h"

namespace kv::render::testing {

class ClickPlayer {
 public:
  ClickPlayer(Window& window, App& app, uint64_t seed, double think_seconds = 0.3)
      : window_(window), app_(app), rng_(seed), think_(think_seconds) {}

  // Looks at the last picture's placement and clicks at most once. Call after Render.
  void Step(double dt);
  int dieClicks() const { return die_clicks_; }
  int tokenClicks() const { return token_clicks_; }

 private:
  Window& window_;
  App& app_;
  ludo::SplitMix64 rng_;
  double think_;
  double waited_ = 0;
  int die_clicks_ = 0;
  int token_clicks_ = 0;
};

}  // namespace kv::render::testing
