#pragma once
// Draws a Placement into a Dear ImGui draw list, in window pixels through a View.
//
// Per entry, in the placement's order: an automatic view's backdrop (and its title); a
// picture (ImageView) as a filled, rounded panel of its colour and fill amount, or, for a
// sprite path the app uses, its art drawn here (board squares with stars, tokens with
// their number, highlights, turn frames, the clock rings, the die and its faces with
// pips, the connection sign, the result pictures: the winner's star, the second's and
// third's medals, the crossed-out star of a seat out of the running and the door of one
// that left); a raw picture (TextureView) as a panel with a portrait or a play sign, since
// addresses are not fetched; toggles, text inputs (with the caret when focused),
// drop-downs, labels (font size, colour, centred, wrapped to their width; text of about
// the brightness of the panel beneath it gets a tag of the opposite brightness behind it,
// so it can be read) and scroll bars. The list of an open drop-down comes last, over
// everything. An unknown sprite path draws as a plain panel of its colour, never as a
// missing picture.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/render/placement.h"
#include "platform/render/view.h"

struct ImDrawList;

namespace kv::render {

class FontSet;

// What the window adds to the scene.
struct Overlay {
  double time = 0;             // seconds: the caret's blink, the highlights' pulse
  uint64_t open_dropdown = 0;  // node id of the drop-down whose list is open; 0: none
  // The scene's ground (see FindGround): the window has filled the scene with its colour,
  // so its panel is not drawn again.
  const Placed* ground = nullptr;
};

// The ground of a scene: the first entry that paints anything, when it is an opaque plain
// panel (or an automatic backdrop) covering the whole screen. Its colour goes in `colour`.
// Filling the scene with it beforehand saves drawing a whole screen of pixels.
const Placed* FindGround(const Placement& placement, Color& colour);

void PaintScene(ImDrawList& dl, const FontSet& fonts, const Placement& placement, const View& view,
                const Overlay& overlay);

// What the phone itself shows over the app, drawn by the window as the phone's system
// would: the loading indicator (the host plugin's loader or the engine's activity
// indicator: a spinner in the middle, touches still pass), the newest toast near the
// bottom, and the touch keyboard's input bar with the text typed so far.
struct HostOverlay {
  double time = 0;
  bool loader = false;
  std::string toast;       // "" when none is showing
  float toast_alpha = 1;   // fades out at the end of its time
  bool keyboard = false;
  std::string keyboard_text;
};
void PaintHostOverlay(ImDrawList& dl, const FontSet& fonts, const View& view, const HostOverlay& host);

// Where a drop-down's box lies (scene units): its whole rectangle, or the right part of
// an automatic row that has a caption.
Rect DropdownBox(const Placed& dropdown);
// The rectangles of an open drop-down's options (scene units), below its box, or above
// it when there is no room below.
std::vector<Rect> DropdownOptionRects(const Placement& placement, const Placed& dropdown);

// Sprite paths whose art is drawn here.
bool KnownSprite(const std::string& path);

}  // namespace kv::render
