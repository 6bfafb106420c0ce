#pragma once
// Where every visible node of an App's current scene lies on the screen, in scene units
// (bottom-left origin, y up, Engine::screen_width x screen_height), in draw order.
// The painter draws this list and input finds its targets in it, so what a click hits is
// what the window shows.
//
// Placement follows the engine: a node's rectangle is its size centred on its origin,
// mapped by its own and its ancestors' local transforms (scale, rotation, offset), the
// same place as CaptureScreen gives. The scene root comes first, then the persistent
// root; parents before children, children in order; inactive nodes and their subtrees
// are left out. A scroll area clips its subtree to its rectangle and moves its content
// by the scroll position when the content is larger.
//
// Automatic layout, for scenes that leave nodes unplaced: a node with the default
// transform and the default size directly below the scene root (or below another such
// node) takes its place from its parent instead (see screen_sheet.h for hints):
//   * a widget (button, toggle, text input, drop-down) or a label is a row: the rows of
//     one parent are stacked top to bottom in a centred column;
//   * a node with children, or a childless picture named ...View, ...Canvas, ...Overlay,
//     ...Screen or ...Popup, is a view: it fills its parent; a view without a picture of
//     its own gets the theme's backdrop and takes the touches beneath it;
//   * any other picture is a thin row; a node with nothing to show is left out.
// Children of a row fill the row (a button's caption). Placed children of automatic
// nodes keep their own transforms relative to them.
//
// The list holds raw node pointers: build it again after the App has stepped.
#include <string>
#include <vector>

#include "platform/render/geometry.h"
#include "platform/render/screen_sheet.h"

namespace kv {
class Engine;
}

namespace kv::render {

enum class Placing : unsigned char { Scene, Fill, Row };

struct Placed {
  const Node* node = nullptr;
  int parent = -1;       // index of the parent's entry; -1 for the two roots
  Affine to_scene;       // the node's local space to scene units
  Rect local;            // the node's rectangle in its local space
  Rect clip;             // scene-space region it may draw in and be touched in
  Placing placing = Placing::Scene;
  const AutoHint* hint = nullptr;
  bool backdrop = false;  // an automatic view with no picture of its own
  float font_size = 0;    // automatic layout: the size of its text (0: the label's own)

  Rect Bounds() const { return BoundsOf(to_scene, local); }
  // Inside its rectangle (as mapped, also when turned) and inside its clip.
  bool Contains(Vec2 scene_point) const;
};

struct Placement {
  float screen_width = 0;
  float screen_height = 0;
  std::string scene;
  std::vector<Placed> items;

  Rect Screen() const { return {0, 0, screen_width, screen_height}; }
  // The entry of a node, or nullptr when it is not shown.
  const Placed* Find(const Node* node) const;
  const Placed* Parent(const Placed& p) const { return p.parent < 0 ? nullptr : &items[static_cast<size_t>(p.parent)]; }
};

Placement PlaceScene(Engine& engine);

}  // namespace kv::render
