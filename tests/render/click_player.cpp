/*
 * Turns the last drawn placement into mouse clicks: each Step collects the enabled pictures that
 * mark a possible move, adds up the time they have been there, and clicks the centre of one when
 * the think time is reached.
 */
#include "render/click_player.h"

#include <vector>

#include "platform/app.h"
#include "platform/engine/engine.h"
#include "render/render_fixture.h"

namespace kv::render::testing {


void ClickPlayer::Step(double dt) {
  if (app_.engine().CurrentScene() != "Ludo") return;
  const Placement& pl = window_.placement();
  std::vector<const Placed*> glowing;
  const Placed* die = nullptr;
  bool die_frame = false;
  for (const Placed& p : pl.items) {
    const ImageView* img = p.node->Get<ImageView>();
    if (!img || !img->enabled) continue;
    if (img->sprite == "Texture/highlight") glowing.push_back(&p);
    if (img->sprite == "Texture/diceFrame") die_frame = true;
    if (img->sprite == "Texture/dice") die = &p;
  }
  // The die counts only when its frame and its picture are both on screen. With no target the
  // waiting time starts again from 0, so each new chance gets a full think time.
  if (glowing.empty() && !(die_frame && die)) {
    waited_ = 0;
    return;
  }
  waited_ += dt;
  if (waited_ < think_) return;
  waited_ = 0;
  // Glowing tokens go before the die. With none glowing, the check above has made sure that die is
  // not null.
  const Placed* pick = !glowing.empty() ? glowing[static_cast<size_t>(rng_.next() % glowing.size())] : die;
  PushClick(window_, window_.WindowPoint(pick->Bounds().centre()));
  (glowing.empty() ? die_clicks_ : token_clicks_)++;
}

}  // namespace kv::render::testing
