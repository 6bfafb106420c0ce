#pragma once
// Hints for the automatic layout of scenes whose builders leave nodes unplaced.
//
// A node the builder never placed (default position, rotation, scale and the default
// 100 x 100 size) below the scene root, or below another such node, gets its place from
// the window client instead: a view fills its parent, widgets and labels are stacked as
// rows (see placement.h). The generic rules need no hint; a hint refines one node of one
// scene: its role, its row height, a caption shown beside a bare value, a title on a
// view's backdrop. Hints are matched by scene and node name and never change the scene.
#include <string>

namespace kv::render {

enum class AutoRole { Default, Fill, Row, Skip };

struct AutoHint {
  const char* node = "";
  AutoRole role = AutoRole::Default;
  float height = 0;             // row height in scene units; 0: by the row's kind
  const char* caption = nullptr;  // beside a value label, after a toggle's box
  const char* title = nullptr;    // on a view's backdrop
};

// The hint for node `node` of scene `scene`, or nullptr.
const AutoHint* FindAutoHint(const std::string& scene, const std::string& node);

}  // namespace kv::render
