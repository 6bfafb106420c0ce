#pragma once
// Builders for the widgets that scene code puts together. Each adds one child node named
// `name` under parent, with its components, and returns what the screen keeps of it.
//
// Two forms. Without a placement the node keeps the defaults of a new node (at the
// parent's origin, 100 x 100): the lobby and sign-in screens lay nothing out. With `at`
// (local position) and `size` the node is placed, as the match screens place theirs.
//
//   Node& card = AddPanel(root, "Card", {0, 0, 0}, {860, 480}, Color::White());
//   Button& ok = AddButton(card, "okButton", "OK");            // caption in child "Text"
//   Label& name = AddLabel(card, "playerName", "ASHA");
//   Node& rules = AddView(root, "rulesView");                   // a panel, hidden
//
// Main thread only, as every node operation.
#include <string>

#include "platform/engine/components.h"

namespace kv {

// A panel: an ImageView of color (and sprite, a resource path such as "Texture/frame").
Node& AddPanel(Node& parent, const std::string& name, Color color = Color::White(), const std::string& sprite = "");
Node& AddPanel(Node& parent, const std::string& name, Vec3 at, Vec2 size, Color color, const std::string& sprite = "");

// A view of a screen: a plain panel that starts hidden until the screen shows it.
Node& AddView(Node& parent, const std::string& name);

// A label. The unplaced form sets only the text (the Label's own size and colour stay).
Label& AddLabel(Node& parent, const std::string& name, const std::string& text = "");
Label& AddLabel(Node& parent, const std::string& name, Vec3 at, Vec2 size, const std::string& text, int font_size,
                Color color = Color::Black());

// How a button looks; the defaults are a plain white panel with a Label's own text style.
struct ButtonLook {
  Color fill = Color::White();
  Color caption_color = Color::Black();
  int caption_size = 14;
};

// A button: a panel of look.fill with a Button, and a child "Text" label with the caption.
Button& AddButton(Node& parent, const std::string& name, const std::string& caption, const ButtonLook& look = {});
// Placed; the caption label covers the whole button.
Button& AddButton(Node& parent, const std::string& name, Vec3 at, Vec2 size, const std::string& caption,
                  const ButtonLook& look = {});

// A text input with a placeholder and a length limit in characters (0: none).
TextInput& AddInput(Node& parent, const std::string& name, const std::string& placeholder, int max_chars = 0);
Dropdown& AddDropdown(Node& parent, const std::string& name);
Toggle& AddToggle(Node& parent, const std::string& name);

}  // namespace kv
