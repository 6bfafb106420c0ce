#pragma once
// FlappyBot: plays the Flappy duel on one phone through the screen's taps. Each World
// step, while the phone shows the "Flappy" scene and the match is playing, it asks the
// rules core's pilot whether to tap, and if so presses the screen's tap area as a
// player's finger would. Once the result screen has a result it can press the lobby
// button (back_to_lobby).
#include <cstdint>
#include <string>

#include "platform/app.h"
#include "platform/world.h"

namespace kv::sim {

class FlappyBot : public Steppable {
 public:
  // give_up_ms: the bot stops tapping from that play time on (a weaker player).
  explicit FlappyBot(App& app, bool back_to_lobby = false, int64_t give_up_ms = int64_t{1} << 40)
      : app_(app), back_(back_to_lobby), give_up_ms_(give_up_ms) {}
  void Step(double dt) override;
  int taps() const { return taps_; }
  // The scores the phone showed when play ended (own, opponent's); -1000 until then.
  int shownScore() const { return shown_; }
  int shownOpponentScore() const { return shown_opponent_; }
  // "win", "loss", "draw" once the result screen shows one; "" before.
  const std::string& shownResult() const { return result_; }

 private:
  App& app_;
  bool back_;
  int64_t give_up_ms_;
  int taps_ = 0;
  int shown_ = -1000, shown_opponent_ = -1000;
  std::string result_;
};

}  // namespace kv::sim
