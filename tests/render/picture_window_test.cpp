// Pictures in a real window: every sprite path the app's screens use has art of its own
// drawn from shapes (no picture files), so none of them shows as the plain panel that an
// unknown path gets; the result pictures tell the places apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/render/painter.h"
#include "render/render_fixture.h"
#include "render/scene_world.h"

namespace kv::render::testing {
namespace {

const Color kGround{0.92f, 0.92f, 0.92f, 1};
const Color kPanel{0.2f, 0.45f, 0.85f, 1};

// Pixels of a node's box (two pixels in from its edges) that are neither the ground nor
// the panel's own colour: the art drawn on or instead of the panel.
int ArtPixels(const RgbImage& img, const Window& w, const Node& n) {
  const Placed* p = w.placement().Find(&n);
  if (!p) return -1;
  Rect b = p->Bounds();
  Vec2 a = w.view().ToWindow({b.x0, b.y1}), z = w.view().ToWindow({b.x1, b.y0});
  int count = 0;
  for (int y = static_cast<int>(a.y) + 2; y < static_cast<int>(z.y) - 2; ++y)
    for (int x = static_cast<int>(a.x) + 2; x < static_cast<int>(z.x) - 2; ++x) {
      Rgb px = PixelAt(img, {static_cast<float>(x), static_cast<float>(y)});
      if (Distance(px, kGround) > 25 && Distance(px, kPanel) > 25) ++count;
    }
  return count;
}

// "Texture/star" -> "star" (a slash in a node name would read as a path).
std::string NodeName(const std::string& sprite) { return sprite.substr(sprite.find('/') + 1); }

TEST(RenderPictures, EverySpriteOfTheScreensHasArtAndAnUnknownOneIsAPlainPanel) {
  const std::vector<std::string> sprites = {
      "Texture/star",  "Texture/token",   "Texture/highlight", "Texture/frame", "Texture/timer",
      "Texture/dice",  "Texture/dice3",   "Texture/connection", "Texture/winner", "Texture/win2",
      "Texture/win3",  "Texture/loose",   "Texture/left",      "Texture/nothing"};
  SceneWorld world([&](Engine&, Node& root) {
    AddPlaced(root, "Background", {540, 960, 0}, {1080, 1920}).Add<ImageView>().color = kGround;
    for (size_t i = 0; i < sprites.size(); ++i) {
      float x = 150 + 260 * static_cast<float>(i % 4), y = 1750 - 300 * static_cast<float>(i / 4);
      ImageView& img = AddPlaced(root, NodeName(sprites[i]), {x, y, 0}, {220, 220}).Add<ImageView>();
      img.color = kPanel;
      img.sprite = sprites[i];
    }
  });
  auto window = OpenWindow(540, 960);
  ASSERT_TRUE(window);
  world.engine().Find("timer")->Get<ImageView>()->SetFill(0.6f);  // a clock part run
  window->PumpEvents(world.app());
  world.world().Step(0.1);
  window->Render(world.app());
  RgbImage shot = window->ReadPixels();
  SaveShot(shot, "pictures");
  for (const std::string& s : sprites) {
    SCOPED_TRACE(s);
    const Node& n = world.Find(NodeName(s));
    if (s == "Texture/nothing") {
      EXPECT_FALSE(KnownSprite(s));
      EXPECT_LT(ArtPixels(shot, *window, n), 40) << "an unknown path is its panel, nothing more";
      Vec2 c = window->view().ToWindow(window->placement().Find(&n)->Bounds().centre());
      EXPECT_LE(Distance(PixelAt(shot, c), kPanel), 3);
    } else {
      EXPECT_TRUE(KnownSprite(s));
      EXPECT_GT(ArtPixels(shot, *window, n), 150) << "no art of its own";
    }
  }
  // Second and third place wear different medals; a seat out of the running and one that
  // left are told apart from each other and from the winner.
  auto centre = [&](const std::string& s) {
    const Placed* p = window->placement().Find(&world.Find(NodeName(s)));
    Rect b = p->Bounds();
    // On the medal, beside the number.
    return PixelAt(shot, window->view().ToWindow({b.centre().x + b.width() * 0.15f, b.centre().y - b.height() * 0.08f}));
  };
  Rgb second = centre("Texture/win2"), third = centre("Texture/win3");
  EXPECT_GT(std::abs(second.b - third.b), 60) << "silver against bronze";
  auto differ = [&](const std::string& a, const std::string& b) {
    std::vector<bool> pa, pb;
    for (const std::string& s : {a, b}) {
      const Placed* p = window->placement().Find(&world.Find(NodeName(s)));
      Rect r = p->Bounds();
      Vec2 x0 = window->view().ToWindow({r.x0, r.y1}), x1 = window->view().ToWindow({r.x1, r.y0});
      std::vector<bool>& out = s == a ? pa : pb;
      // What is drawn on the picture's own panel (its colour taken inside a corner).
      Rgb own = PixelAt(shot, {x0.x + 8, x0.y + 8});
      Color own_colour{own.r / 255.0f, own.g / 255.0f, own.b / 255.0f, 1};
      for (int y = static_cast<int>(x0.y) + 2; y < static_cast<int>(x1.y) - 2; ++y)
        for (int x = static_cast<int>(x0.x) + 2; x < static_cast<int>(x1.x) - 2; ++x)
          out.push_back(Distance(PixelAt(shot, {static_cast<float>(x), static_cast<float>(y)}), own_colour) > 40);
    }
    size_t n = std::min(pa.size(), pb.size()), d = 0;
    for (size_t i = 0; i < n; ++i) d += pa[i] != pb[i];
    return d;
  };
  EXPECT_GT(differ("Texture/loose", "Texture/left"), 300u);
  EXPECT_GT(differ("Texture/loose", "Texture/winner"), 300u);
  EXPECT_GT(differ("Texture/left", "Texture/winner"), 300u);
}

}  // namespace
}  // namespace kv::render::testing
