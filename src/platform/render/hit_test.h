#pragma once
// What a touch at a point of the screen reaches, as a finger on the phone would: the
// topmost control under the point that is live (enabled, its node active) and
// interactable. A picture inside a control (a die face, a button's caption) counts as
// the control. Controls that are not interactable, and pictures that are not part of a
// control, let the touch through to what lies beneath, except a modal layer: a touchable
// picture or an automatic view's backdrop that covers the whole screen stops it.
#include "platform/engine/components.h"
#include "platform/render/placement.h"

namespace kv::render {

struct Target {
  const Placed* item = nullptr;  // the entry of the control's node
  Button* button = nullptr;
  Toggle* toggle = nullptr;
  Dropdown* dropdown = nullptr;
  TextInput* input = nullptr;
  bool empty() const { return !button && !toggle && !dropdown && !input; }
};

// The control a touch at scene_point reaches, or an empty target.
Target FindTarget(const Placement& placement, Vec2 scene_point);

// The innermost enabled scroll area under scene_point (for the mouse wheel), or nullptr.
ScrollArea* FindScrollArea(const Placement& placement, Vec2 scene_point);

// True when the node's control is live and interactable (what FindTarget would accept).
bool Accepts(const Node& node);

}  // namespace kv::render
