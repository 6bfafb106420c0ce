#pragma once
// Node builders the match screens share.
#include <string>

#include "platform/engine/engine.h"

namespace kv::match {

// A child of `size` at `local` with an ImageView of `color` (and `sprite`).
Node& AddPanel(Node& parent, const std::string& name, Vec3 local, Vec2 size, Color color,
               const std::string& sprite = "");

// A child of `size` at `local` with a Label.
Label& AddLabel(Node& parent, const std::string& name, Vec3 local, Vec2 size, const std::string& text, int font_size,
               Color color = Color::Black());

}  // namespace kv::match
