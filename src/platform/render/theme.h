#pragma once
// The window client's own colours: what it draws where a scene gives none (the bars
// beside the scene, the backdrop of automatic views, the boxes of inputs and drop-downs).
#include "platform/engine/node.h"

namespace kv::render::theme {

inline const Color kBars{0.055f, 0.047f, 0.094f, 1};
inline const Color kBackdrop{0.945f, 0.949f, 0.969f, 1};
inline const Color kTitle{0.17f, 0.15f, 0.31f, 1};
inline const Color kCaption{0.38f, 0.40f, 0.48f, 1};
inline const Color kBox{1, 1, 1, 1};
inline const Color kBoxBorder{0.60f, 0.63f, 0.72f, 1};
inline const Color kFocus{0.24f, 0.48f, 0.97f, 1};
inline const Color kPlaceholder{0.55f, 0.57f, 0.64f, 1};
inline const Color kText{0.10f, 0.10f, 0.14f, 1};
inline const Color kTick{0.18f, 0.62f, 0.31f, 1};
inline const Color kTrack{0.84f, 0.85f, 0.90f, 1};
inline const Color kShadow{0, 0, 0, 0.18f};
inline const Color kPip{0.12f, 0.12f, 0.16f, 1};

}  // namespace kv::render::theme
