/*
 * Walks the visible node tree and turns it into a flat list in which each entry has a rectangle, a
 * clip and a transform to scene units. PlaceScene starts a Placer at both roots, and PlaceChildren
 * recurses depth first, appending a parent before its children so that a parent index points
 * backwards. For each child it either applies the node's own transform or, while the chain of
 * unplaced nodes from the root is unbroken, takes a place from the parent. LayoutRows must fill
 * the slots before the child loop reads them.
 */
#include "platform/render/placement.h"

#include "platform/engine/engine.h"

namespace kv::render {

namespace {

bool NamedAsView(const std::string& name) {
  for (const char* s : {"View", "Canvas", "Overlay", "Screen", "Popup"})
    if (name.ends_with(s)) return true;
  return false;
}

// The builder never placed it: every part of its local transform and its size are the defaults.
bool Unplaced(const Node& n) {
  return n.local_position() == Vec3{} && n.local_rotation_z() == 0 && n.local_scale() == Vec3{1, 1, 1} &&
         n.size() == Vec2{100, 100};
}

bool HasWidget(const Node& n) {
  return n.Get<Button>() || n.Get<Toggle>() || n.Get<TextInput>() || n.Get<Dropdown>() || n.Get<Label>();
}

// The order decides: a hint wins, then a widget is a row even when it has children, so a button
// with a caption child does not turn into a view. Only a childless node without a widget gets as
// far as the name and picture tests.
AutoRole RoleOf(const Node& n, const AutoHint* hint) {
  if (hint && hint->role != AutoRole::Default) return hint->role;
  if (HasWidget(n)) return AutoRole::Row;
  if (n.ChildCount() > 0) return AutoRole::Fill;
  if (NamedAsView(n.name())) return AutoRole::Fill;
  if (n.Get<ImageView>() || n.Get<TextureView>()) return AutoRole::Row;
  return AutoRole::Skip;
}

// Height of a row by what it shows, in scene units.
float RowHeight(const Node& n, const AutoHint* hint) {
  if (hint && hint->height > 0) return hint->height;
  if (n.Get<Button>()) return 120;
  if (n.Get<TextInput>() || n.Get<Dropdown>()) return 110;
  if (n.Get<Toggle>()) return 90;
  if (n.Get<Label>()) return 80;
  if (n.Get<TextureView>()) return 120;
  return 28;
}

bool Shown(const Node& n) { return n.visible() && !n.IsDestroyed(); }

class Placer {
 public:
  explicit Placer(Placement& out) : out_(out) {}

  void PlaceRoot(const Node& root) {
    if (!Shown(root)) return;
    Placed p;
    p.node = &root;
    p.to_scene = Affine::OfNode(root);
    p.local = out_.Screen();
    p.clip = out_.Screen();
    p.placing = Placing::Fill;  // unplaced children of a root take their place from the screen
    out_.items.push_back(p);
    PlaceChildren(out_.items.size() - 1, true);
  }

 private:
  void PlaceChildren(size_t self, bool automatic_parent) {
    // Copies: out_.items grows below.
    const Node& n = *out_.items[self].node;
    const Placed me = out_.items[self];
    Rect child_clip = me.clip;
    const ScrollArea* scroll = n.Get<ScrollArea>();
    if (scroll && !scroll->enabled) scroll = nullptr;
    // Only the subtree gets the narrower clip; the area's own entry keeps the one it inherited. A
    // disabled area neither clips nor moves anything.
    if (scroll) child_clip = child_clip.Intersect(me.Bounds());

    std::vector<Rect> slots(n.ChildCount());
    if (automatic_parent && me.placing != Placing::Row) LayoutRows(n, me, slots);

    for (size_t i = 0; i < n.ChildCount(); ++i) {
      const Node& c = *n.Child(i);
      if (!Shown(c)) continue;
      Placed p;
      p.node = &c;
      p.parent = static_cast<int>(self);
      p.clip = child_clip;
      // One placed node ends automatic layout for its whole subtree: false is passed down, so a
      // default transform further below is taken literally.
      bool automatic = automatic_parent && Unplaced(c);
      if (automatic) {
        p.hint = FindAutoHint(out_.scene, c.name());
        // Under a row the child's own role and any role in its hint are ignored, since LayoutRows
        // made no slots there.
        AutoRole role = me.placing == Placing::Row ? AutoRole::Fill : RoleOf(c, p.hint);
        // Leaves out the node together with its subtree, as the recursion below is not reached.
        if (role == AutoRole::Skip) continue;
        // The slot and the parent's rectangle are both in the parent's local space, so the child
        // shares the parent's transform unchanged.
        p.to_scene = me.to_scene;
        if (role == AutoRole::Row) {
          p.placing = Placing::Row;
          p.local = slots[i];
          p.font_size = RowFont(c, slots[i].height(), p.hint);
        } else {
          p.placing = Placing::Fill;
          p.local = me.local;
          p.font_size = me.font_size;
          p.backdrop = me.placing != Placing::Row && !c.Get<ImageView>() &&
                       (NamedAsView(c.name()) || (p.hint && p.hint->title));
        }
      } else {
        Affine local = Affine::OfNode(c);
        // The offset is applied after the content's own transform, because ScrollOffset measures
        // it in the area's space and not in the content's.
        if (scroll && scroll->content == &c) local = Affine::Translate(ScrollOffset(*scroll, me, c)).After(local);
        p.to_scene = me.to_scene.After(local);
        p.local = Rect::Centred({0, 0}, c.size());
      }
      out_.items.push_back(p);
      PlaceChildren(out_.items.size() - 1, automatic);
    }
  }

  static float RowFont(const Node& n, float height, const AutoHint* hint) {
    if (n.Get<Button>()) return height * 0.36f;
    if (hint && hint->caption) return height * 0.5f;
    return height * 0.44f;
  }

  // Stacks the unplaced rows among n's shown children in a centred column of its rectangle.
  void LayoutRows(const Node& n, const Placed& me, std::vector<Rect>& slots) {
    std::vector<size_t> rows;
    float total = 0;
    for (size_t i = 0; i < n.ChildCount(); ++i) {
      const Node& c = *n.Child(i);
      if (!Shown(c) || !Unplaced(c)) continue;
      const AutoHint* hint = FindAutoHint(out_.scene, c.name());
      if (RoleOf(c, hint) != AutoRole::Row) continue;
      rows.push_back(i);
      slots[i].y1 = RowHeight(c, hint);  // the height, for now
      total += slots[i].y1;
    }
    if (rows.empty()) return;
    const Rect f = me.local;
    float width = std::min(900.0f, f.width() - 80);
    float top_pad = std::min(220.0f, f.height() * 0.11f), bottom_pad = std::min(80.0f, f.height() * 0.04f);
    float spacing = 24;
    float avail = f.height() - top_pad - bottom_pad;
    float need = total + spacing * static_cast<float>(rows.size() - 1);
    // Rows and gaps shrink together: a need of 2040 against 1632 gives 0.8, so a 120 button
    // becomes 96 high. Below 0.4 the shrinking stops and the column runs on past the bottom pad.
    float k = need > avail && need > 0 ? std::max(0.4f, avail / need) : 1.0f;
    float x0 = f.centre().x - width / 2, y = f.y1 - top_pad;
    for (size_t i : rows) {
      float h = slots[i].y1 * k;
      slots[i] = {x0, y - h, x0 + width, y};
      y -= h + spacing * k;
    }
  }

  // How far a scroll area moves its content (in the area's local space): when the content
  // is larger than the area along a scrolled axis, position 1 (vertical) shows its top and
  // 0 its bottom; horizontally 0 shows its left edge and 1 its right edge.
  static Vec2 ScrollOffset(const ScrollArea& area, const Placed& me, const Node& content) {
    Rect view = me.local;
    Rect box = BoundsOf(Affine::OfNode(content), Rect::Centred({0, 0}, content.size()));
    Vec2 off{0, 0};
    if (area.vertical && box.height() > view.height()) {
      float at_bottom = view.y0 - box.y0, at_top = view.y1 - box.y1;
      off.y = at_bottom + (at_top - at_bottom) * area.scroll_y();
    }
    if (area.horizontal && box.width() > view.width()) {
      float at_left = view.x0 - box.x0, at_right = view.x1 - box.x1;
      off.x = at_left + (at_right - at_left) * area.scroll_x();
    }
    return off;
  }

  Placement& out_;
};

}  // namespace

bool Placed::Contains(Vec2 scene_point) const {
  // The clip is tested in scene space, the rectangle in the node's own space, which keeps the test
  // exact for a turned node.
  if (!clip.Contains(scene_point)) return false;
  return local.Contains(to_scene.Inverse().Apply(scene_point));
}

// Linear search. The pointer leads into items and goes stale when the list is rebuilt or grows.
const Placed* Placement::Find(const Node* node) const {
  for (const Placed& p : items)
    if (p.node == node) return &p;
  return nullptr;
}

Placement PlaceScene(Engine& engine) {
  Placement out;
  out.screen_width = static_cast<float>(engine.screen_width());
  out.screen_height = static_cast<float>(engine.screen_height());
  out.scene = engine.CurrentScene();
  out.items.reserve(512);
  Placer placer(out);
  placer.PlaceRoot(engine.Root());
  placer.PlaceRoot(engine.PersistentRoot());
  return out;
}

}  // namespace kv::render
