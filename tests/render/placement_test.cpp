// Where the window client puts nodes and what a touch reaches, without a window: the
// placement must agree with the engine's transforms, the automatic layout must stack an
// unplaced screen's rows, and touches must find the control a finger would.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/render/hit_test.h"
#include "platform/render/painter.h"
#include "platform/render/placement.h"
#include "render/scene_world.h"

namespace kv::render::testing {
namespace {

::testing::AssertionResult Near(Vec2 a, Vec2 b, float tol = 0.01f) {
  // Each axis is compared by itself, so tol bounds a square around b, not a circle.
  if (std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ") vs (" << b.x << ", " << b.y << ")";
}

// The expected values come from the engine's own position() and LocalToWorld, not from figures in
// the table, so the placement has to apply scale, turn and shift as the engine does. In the scaled
// case the child lands at (540 + 2 * 10, 960 + 0.5 * 10) = (560, 965), and its corner, 20 by 20
// away before scaling, at (600, 975).
TEST(RenderPlacement, EnginePlacedNodesLieWhereTheEngineSaysTurnedAndScaledAlike) {
  struct Case {
    const char* name;
    Vec3 parent_at;
    float parent_turn;
    Vec3 parent_scale;
    Vec3 child_at;
    float child_turn;
    Vec2 child_size;
  };
  const Case cases[] = {
      {"plain", {100, 200, 0}, 0, {1, 1, 1}, {30, -40, 0}, 0, {50, 20}},
      {"scaled", {540, 960, 0}, 0, {2, 0.5f, 1}, {10, 10, 0}, 0, {40, 40}},
      {"turned half", {540, 1000, 0}, -180, {1, 1, 1}, {64, 128, 0}, 0, {62, 62}},
      {"turned quarter", {300, 300, 0}, 90, {1, 1, 1}, {100, 0, 0}, 0, {80, 20}},
      {"both turned", {300, 300, 0}, 30, {1.5f, 1.5f, 1}, {20, 50, 0}, 15, {30, 60}},
  };
  for (const Case& c : cases) {
    SceneWorld w([&](Engine&, Node& root) {
      Node& p = AddPlaced(root, "parent", c.parent_at, {10, 10});
      p.SetLocalRotationZ(c.parent_turn);
      p.SetLocalScale(c.parent_scale);
      Node& ch = AddPlaced(p, "child", c.child_at, c.child_size);
      ch.SetLocalRotationZ(c.child_turn);
      ch.Add<ImageView>();
    });
    Placement pl = PlaceScene(w.engine());
    Node& child = w.Find("child");
    const render::Placed* p = pl.Find(&child);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->placing, Placing::Scene) << c.name;
    Vec3 at = child.position();
    // The rectangle's local origin is the node's own position. This check alone would pass with a
    // wrong turn or scale of the child's box, which the corner below catches.
    EXPECT_TRUE(Near(p->to_scene.Apply({0, 0}), {at.x, at.y})) << c.name;
    // A corner of the rectangle goes where the engine maps it.
    Vec3 corner = child.LocalToWorld({c.child_size.x / 2, c.child_size.y / 2, 0});
    EXPECT_TRUE(Near(p->to_scene.Apply({c.child_size.x / 2, c.child_size.y / 2}), {corner.x, corner.y}, 0.05f))
        << c.name;
    EXPECT_TRUE(p->Contains({at.x, at.y})) << c.name;
  }
}

TEST(RenderPlacement, InactiveNodesAndTheirSubtreesAreNotPlaced) {
  SceneWorld w([](Engine&, Node& root) {
    Node& hidden = AddPlaced(root, "hidden", {100, 100, 0}, {50, 50});
    AddPlaced(hidden, "inside", {0, 0, 0}, {20, 20}).Add<ImageView>();
    // The child is not hidden itself, so its absence from the placement below is owed to its
    // parent alone.
    hidden.SetVisible(false);
    AddPlaced(root, "shown", {300, 300, 0}, {50, 50}).Add<ImageView>();
  });
  Placement pl = PlaceScene(w.engine());
  EXPECT_EQ(pl.Find(&w.Find("hidden")), nullptr);
  EXPECT_EQ(pl.Find(&w.Find("inside")), nullptr);
  EXPECT_NE(pl.Find(&w.Find("shown")), nullptr);
}

TEST(RenderPlacement, UnplacedScreensGetViewsThatFillAndRowsStackedInOrder) {
  SceneWorld w([](Engine&, Node& root) {
    Node& canvas = root.AddChild("SomeCanvas");
    Node& form = canvas.AddChild("Form");
    form.AddChild("first").Add<TextInput>();
    Node& button = form.AddChild("second");
    button.Add<ImageView>();
    button.Add<Button>();
    button.AddChild("Text").Add<Label>().text = "GO";
    // Sits between second and third and has a label to show, so being invisible is what costs it a
    // row. The later node called nothing is the reverse: visible, but without a component to draw.
    Node& gone = form.AddChild("skipped");
    gone.Add<Label>();
    gone.SetVisible(false);
    form.AddChild("third").Add<Toggle>();
    form.AddChild("nothing");
    // A placed node below an automatic one keeps its own offset from it.
    AddPlaced(form, "badge", {50, -20, 0}, {30, 30}).Add<ImageView>();
    canvas.AddChild("coverView").SetVisible(false);
  });
  Placement pl = PlaceScene(w.engine());
  const Rect screen = pl.Screen();
  const render::Placed* canvas = pl.Find(&w.Find("SomeCanvas"));
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->placing, Placing::Fill);
  EXPECT_TRUE(canvas->Bounds().Covers(screen));
  EXPECT_TRUE(canvas->backdrop) << "a view without a picture of its own gets the backdrop";
  const render::Placed* form = pl.Find(&w.Find("Form"));
  ASSERT_NE(form, nullptr);
  EXPECT_FALSE(form->backdrop);
  std::vector<Rect> rows;
  for (const char* name : {"first", "second", "third"}) {
    const render::Placed* p = pl.Find(&w.Find(name));
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->placing, Placing::Row) << name;
    rows.push_back(p->Bounds());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(screen.Covers(rows[i]));
    EXPECT_NEAR(rows[i].centre().x, screen.centre().x, 0.5f) << "rows are centred";
    if (i > 0) {
      // Scene y grows upwards: y1 is a row's top edge and y0 its bottom, so a row's top may touch
      // the bottom of the one before but not pass it.
      EXPECT_LE(rows[i].y1, rows[i - 1].y0) << "row " << i << " lies below the one before";
    }
  }
  EXPECT_EQ(pl.Find(&w.Find("skipped")), nullptr);
  EXPECT_EQ(pl.Find(&w.Find("nothing")), nullptr) << "nothing to show: left out";
  // The button's caption fills the button's row.
  const render::Placed* caption = pl.Find(w.Find("second").Find("Text"));
  ASSERT_NE(caption, nullptr);
  EXPECT_TRUE(Near(caption->Bounds().centre(), rows[1].centre()));
  EXPECT_GT(caption->font_size, 0);
  const render::Placed* badge = pl.Find(&w.Find("badge"));
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->placing, Placing::Scene);
  // The badge is measured from the form node's own position, the origin, and not from the
  // rectangle the layout gives the form, so its centre is its bare offset.
  EXPECT_TRUE(Near(badge->Bounds().centre(), {50, -20}));
}

// A touch at a point: which of the scene's buttons takes it.
TEST(RenderTouch, TheTopmostLiveInteractableControlTakesTheTouch) {
  struct Case {
    const char* what;
    std::function<void(Node& root)> build;
    const char* expected;  // node name, "" for none
  };
  auto button = [](Node& parent, const std::string& name, Vec3 at, Vec2 size) -> Button& {
    Node& n = AddPlaced(parent, name, at, size);
    n.Add<ImageView>();
    return n.Add<Button>();
  };
  const Case cases[] = {
      {"the later of two buttons",
       [&](Node& r) {
         button(r, "under", {500, 500, 0}, {200, 200});
         // Both boxes contain (500, 500), the point touched in every case, and the sibling added
         // later lies on top.
         button(r, "over", {500, 500, 0}, {100, 100});
       },
       "over"},
      {"a button not interactable lets it through",
       [&](Node& r) {
         button(r, "under", {500, 500, 0}, {200, 200});
         button(r, "over", {500, 500, 0}, {100, 100}).interactable = false;
       },
       "under"},
      {"a disabled button lets it through",
       [&](Node& r) {
         button(r, "under", {500, 500, 0}, {200, 200});
         button(r, "over", {500, 500, 0}, {100, 100}).enabled = false;
       },
       "under"},
      {"a picture that is not a control lets it through",
       [&](Node& r) {
         button(r, "under", {500, 500, 0}, {200, 200});
         // Left touchable, like the dim picture further down that stops the touch; what sets this
         // one apart is that it does not cover the screen.
         AddPlaced(r, "picture", {500, 500, 0}, {100, 100}).Add<ImageView>();
       },
       "under"},
      {"a picture inside a button is the button",
       [&](Node& r) {
         Button& b = button(r, "die", {500, 500, 0}, {160, 160});
         AddPlaced(b.node(), "face", {0, 0, 0}, {150, 150}).Add<ImageView>();
       },
       "die"},
      {"a touchable picture over the whole screen stops it",
       [&](Node& r) {
         button(r, "under", {500, 500, 0}, {200, 200});
         // Centred at (540, 960), this spans x 0 to 1080 and y 0 to 1920, the whole scene. Its
         // colour is partly clear, but that does not let the touch through.
         AddPlaced(r, "dim", {540, 960, 0}, {1080, 1920}).Add<ImageView>().color = {0, 0, 0, 0.6f};
       },
       ""},
      {"an untouchable picture over the whole screen does not",
       [&](Node& r) {
         button(r, "under", {500, 500, 0}, {200, 200});
         AddPlaced(r, "dim", {540, 960, 0}, {1080, 1920}).Add<ImageView>().touchable = false;
       },
       "under"},
      {"a button elsewhere is not touched", [&](Node& r) { button(r, "away", {100, 100, 0}, {50, 50}); }, ""},
      {"a button in an inactive view is not touched",
       [&](Node& r) {
         Node& v = AddPlaced(r, "view", {500, 500, 0}, {300, 300});
         // At offset (0, 0) from the view this button is centred right on (500, 500), so it would
         // take the touch if the view were shown.
         button(v, "inside", {0, 0, 0}, {100, 100});
         v.SetVisible(false);
       },
       ""},
  };
  for (const Case& c : cases) {
    SceneWorld w([&](Engine&, Node& root) { c.build(root); });
    Placement pl = PlaceScene(w.engine());
    Target t = FindTarget(pl, {500, 500});
    std::string got = t.empty() ? "" : t.item->node->name();
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(RenderTouch, AScrollAreaClipsTouchesAndMovesContentLargerThanItself) {
  ScrollArea* area = nullptr;
  SceneWorld w([&](Engine&, Node& root) {
    Node& a = AddPlaced(root, "area", {540, 960, 0}, {400, 400});
    area = &a.Add<ScrollArea>();
    Node& content = AddPlaced(a, "content", {0, 0, 0}, {400, 1200});
    area->content = &content;
    // The content is 1200 tall in an area of 400, so 800 can scroll. Item centres run from 500
    // down to -500 in steps of 200 and each item is 180 high, which leaves gaps of 20.
    for (int i = 0; i < 6; ++i) {
      Node& b = AddPlaced(content, "item" + std::to_string(i), {0, 500 - 200.0f * static_cast<float>(i), 0}, {380, 180});
      b.Add<ImageView>();
      b.Add<Button>();
    }
  });
  // Places the scene anew on every call, because a Placement is a snapshot and SetScrollY moves
  // the content after it was taken.
  auto hit = [&](Vec2 q) {
    Placement pl = PlaceScene(w.engine());
    Target t = FindTarget(pl, q);
    return t.empty() ? std::string() : t.item->node->name();
  };
  // At the top (1) the first item sits at the area's top; item 5 lies below the area.
  area->SetScrollY(1);
  // The area spans y 760 to 1160. With the content's top at 1160 its centre is at 560, so item0 is
  // centred at 1060 and item1 at 860.
  EXPECT_EQ(hit({540, 960 + 100}), "item0");
  EXPECT_EQ(hit({540, 960 - 100}), "item1");
  Placement top = PlaceScene(w.engine());
  const render::Placed* last = top.Find(&w.Find("item5"));
  // Being out of sight does not take item5 out of the placement. Its centre is at 560 - 500 = 60,
  // well below 760, and it is FindTarget that turns the touch away.
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(hit(last->Bounds().centre()), "") << "outside the area: clipped";
  // At the bottom (0) the last items show.
  area->SetScrollY(0);
  // Now the content's bottom is at 760 and its centre at 1360, which puts item5 at 860 and item4
  // at 1060.
  EXPECT_EQ(hit({540, 960 - 100}), "item5");
  EXPECT_EQ(hit({540, 960 + 100}), "item4");
}

TEST(RenderTouch, ADropdownsListOpensBelowItsBoxOrAboveWhenThereIsNoRoom) {
  struct Case {
    float y;
    bool below;
  };
  // The box at 1500 has its bottom edge at 1450, with plenty of room below. The one at 150 spans
  // 100 to 200, which leaves 100 units for three options, so the list must go up.
  for (Case c : {Case{1500, true}, Case{150, false}}) {
    SceneWorld w([&](Engine&, Node& root) {
      AddPlaced(root, "dd", {540, c.y, 0}, {400, 100}).Add<Dropdown>().SetOptions({"10 chips", "20 chips", "50 chips"});
    });
    Placement pl = PlaceScene(w.engine());
    const render::Placed* dd = pl.Find(&w.Find("dd"));
    ASSERT_NE(dd, nullptr);
    std::vector<Rect> rects = DropdownOptionRects(pl, *dd);
    ASSERT_EQ(rects.size(), 3u);
    for (size_t k = 0; k < rects.size(); ++k) {
      EXPECT_TRUE(pl.Screen().Covers(rects[k])) << k;
      if (c.below) {
        EXPECT_LE(rects[k].y1, dd->Bounds().y0 + 0.01f) << k;
      } else {
        EXPECT_GE(rects[k].y0, dd->Bounds().y1 - 0.01f) << k;
      }
      if (k) {
        EXPECT_NE(rects[k].y0, rects[k - 1].y0);
      }
    }
  }
}

}  // namespace
}  // namespace kv::render::testing
