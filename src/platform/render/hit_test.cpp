#include "platform/render/hit_test.h"

#include "platform/engine/engine.h"

namespace kv::render {

namespace {

template <class T>
T* LiveInteractable(const Node& n) {
  T* c = n.Get<T>();
  return c && c->interactable && c->IsLive() ? c : nullptr;
}

Target TargetOn(const Placed& p) {
  Target t;
  const Node& n = *p.node;
  t.button = LiveInteractable<Button>(n);
  t.toggle = LiveInteractable<Toggle>(n);
  t.dropdown = LiveInteractable<Dropdown>(n);
  t.input = LiveInteractable<TextInput>(n);
  if (!t.empty()) t.item = &p;
  return t;
}

bool IsControl(const Node& n) { return n.Get<Button>() || n.Get<Toggle>() || n.Get<Dropdown>() || n.Get<TextInput>(); }

// Something a finger lands on: a control, a touchable picture, an automatic backdrop.
bool Catches(const Placed& p) {
  const Node& n = *p.node;
  if (IsControl(n) || p.backdrop) return true;
  const ImageView* img = n.Get<ImageView>();
  return img && img->enabled && img->touchable;
}

}  // namespace

bool Accepts(const Node& node) {
  Placed p;
  p.node = &node;
  return !TargetOn(p).empty();
}

Target FindTarget(const Placement& placement, Vec2 scene_point) {
  const Rect screen = placement.Screen();
  for (size_t i = placement.items.size(); i-- > 0;) {
    const Placed& p = placement.items[i];
    if (!Catches(p) || !p.Contains(scene_point)) continue;
    // The control this belongs to: its own node or the nearest ancestor that is one.
    const Placed* owner = &p;
    while (owner && !IsControl(*owner->node)) owner = placement.Parent(*owner);
    if (owner) {
      Target t = TargetOn(*owner);
      if (!t.empty()) return t;
      continue;  // not interactable now: the touch goes through
    }
    if (p.Bounds().Covers(screen)) return {};  // a modal layer
  }
  return {};
}

ScrollArea* FindScrollArea(const Placement& placement, Vec2 scene_point) {
  for (size_t i = placement.items.size(); i-- > 0;) {
    const Placed& p = placement.items[i];
    ScrollArea* s = p.node->Get<ScrollArea>();
    if (s && s->IsLive() && p.Contains(scene_point)) return s;
  }
  return nullptr;
}

}  // namespace kv::render
