#pragma once
// The map between scene units (bottom-left origin, y up) and window pixels (top-left
// origin, y down): the scene is scaled to fit the window keeping its proportions and
// centred, with bars on the sides that are left over.
#include <algorithm>

#include "platform/engine/node.h"

namespace kv::render {

struct View {
  float scale = 1;
  float offset_x = 0, offset_y = 0;  // window pixels left and above the scene
  float screen_width = 1080, screen_height = 1920;

  static View Fit(float screen_w, float screen_h, float window_w, float window_h) {
    View v;
    v.screen_width = screen_w;
    v.screen_height = screen_h;
    if (screen_w <= 0 || screen_h <= 0 || window_w <= 0 || window_h <= 0) return v;
    v.scale = std::min(window_w / screen_w, window_h / screen_h);
    v.offset_x = (window_w - screen_w * v.scale) / 2;
    v.offset_y = (window_h - screen_h * v.scale) / 2;
    return v;
  }
  Vec2 ToWindow(Vec2 scene) const { return {offset_x + scene.x * scale, offset_y + (screen_height - scene.y) * scale}; }
  Vec2 ToScene(Vec2 window) const {
    return {(window.x - offset_x) / scale, screen_height - (window.y - offset_y) / scale};
  }
};

}  // namespace kv::render
