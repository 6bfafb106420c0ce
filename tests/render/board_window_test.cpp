// The Ludo screen of a four-seat public match, mid-match, in a real window: every token
// shows its colour where the scene places it, and the die shows its face (or waits for a
// roll) where the dice panel is. The person's phone is played by a bot here; the other
// three seats are the desk's bot phones.
#include <gtest/gtest.h>

#include <cmath>

#include "match/core/ludo.h"
#include "match/game_script.h"
#include "render/render_fixture.h"
#include "sim/local_table.h"
#include "sim/ludo_bot.h"
#include "sim/phone_bot.h"

namespace kv::render::testing {
namespace {

// A scene point is hidden when a picture drawn after `self` (outside self's own subtree)
// lies over it.
bool Covered(const Placement& pl, const Node* self, Vec2 q) {
  const Placed* mine = pl.Find(self);
  bool after = false;
  for (const Placed& p : pl.items) {
    if (&p == mine) {
      after = true;
      continue;
    }
    if (!after || self->IsAncestorOf(*p.node)) continue;
    const ImageView* img = p.node->Get<ImageView>();
    const TextureView* tex = p.node->Get<TextureView>();
    if (((img && img->enabled && img->color.a > 0) || (tex && tex->enabled)) && p.Contains(q)) return true;
  }
  return false;
}

TEST(RenderBoard, FourSeatsMidMatchTokensAndDieWhereTheSceneSaysSo) {
  sim::TableOptions o;
  o.seed = 11;
  o.botThinkSeconds = 0.1;
  o.frameSeconds = 0.1;
  o.personBot = std::make_shared<sim::PhoneBotOptions>();
  o.personBot->number = "9000000001";
  o.personBot->name = "Noor";
  o.personBot->players = 4;
  o.personBot->stake = 10;
  o.personBot->thinkSeconds = 0.1;
  sim::LocalTable table(o);
  auto window = OpenWindow();
  ASSERT_TRUE(window);
  App& app = table.person();
  auto midMatch = [&] {
    match::GameScript* gs = sim::LudoBot::Screen(app);
    if (!gs || gs->turnHistory().size() < 24) return false;
    int away = 0;
    for (int steps : gs->match().state().steps) away += steps > 0;
    return away >= 2;
  };
  ASSERT_TRUE(RunWindowed(table.world(), *window, app, midMatch, 900)) << "no four-seat match got going";
  match::GameScript* gs = sim::LudoBot::Screen(app);
  ASSERT_NE(gs, nullptr);
  EXPECT_EQ(table.botsStarted(), 3);
  window->Render(app);
  RgbImage shot = window->ReadPixels();
  SaveShot(shot, "board4");
  const Placement& pl = window->placement();
  const View& view = window->view();

  // Tokens: the colour of each token's picture around its centre, unless something lies over it.
  int checked = 0;
  for (int t = 0; t < ludo::kTokenCount; ++t) {
    const Node* model = gs->scene().tokens[static_cast<size_t>(t)]->Find("Model");
    ASSERT_NE(model, nullptr);
    const Placed* p = pl.Find(model);
    ASSERT_NE(p, nullptr) << model->Path() << " is not on screen in a four-seat match";
    Rect b = p->Bounds();
    Vec2 c = b.centre();
    float r = std::min(b.width(), b.height()) / 2 * 0.8f;
    const Color colour = model->Get<ImageView>()->color;
    int same = 0, probes = 0;
    for (Vec2 d : {Vec2{r, 0}, Vec2{-r, 0}, Vec2{0, r}, Vec2{0, -r}}) {
      Vec2 q = c + d;
      bool shared = false;
      for (int u = 0; u < ludo::kTokenCount; ++u) {
        const Node* other = gs->scene().tokens[static_cast<size_t>(u)];
        if (u != t && pl.Find(other->Find("Model")) && pl.Find(other->Find("Model"))->Contains(q)) shared = true;
      }
      if (shared || Covered(pl, model, q)) continue;
      ++probes;
      same += Distance(PixelAt(shot, view.ToWindow(q)), colour) < 40;
    }
    if (probes == 0) continue;
    ++checked;
    EXPECT_EQ(same, probes) << model->Path() << " at " << c.x << "," << c.y;
  }
  EXPECT_GE(checked, 8);

  // The die: its white body, and the pips of the face shown (or the pale ones of a die
  // waiting to be rolled).
  const Node* die = &gs->scene().DiceRollButton->node();
  const Placed* dp = pl.Find(die);
  ASSERT_NE(dp, nullptr);
  Vec2 dc = dp->Bounds().centre();
  float half = dp->Bounds().width() / 2;
  EXPECT_LT(Distance(PixelAt(shot, view.ToWindow(dc + Vec2{0, half * 0.75f})), Color::White()), 30);
  int face = 0;
  for (int f = 1; f <= 6; ++f)
    if (gs->scene().diceFaces[static_cast<size_t>(f - 1)]->visible_in_tree()) face = f;
  const Placed* fp = face ? pl.Find(gs->scene().diceFaces[static_cast<size_t>(face - 1)]) : dp;
  ASSERT_NE(fp, nullptr);
  float fh = fp->Bounds().width() / 2;
  Vec2 pip = face == 1 || face == 3 || face == 5 || face == 0 ? dc : dc + Vec2{-fh * 0.5f, fh * 0.5f};
  Rgb at = PixelAt(shot, view.ToWindow(pip));
  if (face) EXPECT_LT((at.r + at.g + at.b) / 3, 80) << "a pip of face " << face;
  else EXPECT_LT((at.r + at.g + at.b) / 3, 245) << "a pale pip of the waiting die";
}

}  // namespace
}  // namespace kv::render::testing
