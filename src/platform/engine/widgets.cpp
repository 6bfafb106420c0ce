#include "platform/engine/widgets.h"

namespace kv {

namespace {

Node& AddPlaced(Node& parent, const std::string& name, Vec3 at, Vec2 size) {
  Node& n = parent.AddChild(name);
  n.SetLocalPosition(at);
  n.SetSize(size);
  return n;
}

ImageView& Paint(Node& n, Color color, const std::string& sprite) {
  auto& img = n.Add<ImageView>();
  img.color = color;
  img.sprite = sprite;
  return img;
}

Label& Caption(Label& label, const std::string& caption, const ButtonLook& look) {
  label.text = caption;
  label.color = look.caption_color;
  label.font_size = look.caption_size;
  return label;
}

}  // namespace

Node& AddPanel(Node& parent, const std::string& name, Color color, const std::string& sprite) {
  Node& n = parent.AddChild(name);
  Paint(n, color, sprite);
  return n;
}

Node& AddPanel(Node& parent, const std::string& name, Vec3 at, Vec2 size, Color color, const std::string& sprite) {
  Node& n = AddPlaced(parent, name, at, size);
  Paint(n, color, sprite);
  return n;
}

Node& AddView(Node& parent, const std::string& name) {
  Node& n = AddPanel(parent, name);
  n.SetVisible(false);
  return n;
}

Label& AddLabel(Node& parent, const std::string& name, const std::string& text) {
  auto& t = parent.AddChild(name).Add<Label>();
  t.text = text;
  return t;
}

Label& AddLabel(Node& parent, const std::string& name, Vec3 at, Vec2 size, const std::string& text, int font_size,
                Color color) {
  auto& t = AddPlaced(parent, name, at, size).Add<Label>();
  t.text = text;
  t.font_size = font_size;
  t.color = color;
  return t;
}

Button& AddButton(Node& parent, const std::string& name, const std::string& caption, const ButtonLook& look) {
  Node& n = AddPanel(parent, name, look.fill);
  auto& b = n.Add<Button>();
  Caption(n.AddChild("Text").Add<Label>(), caption, look);
  return b;
}

Button& AddButton(Node& parent, const std::string& name, Vec3 at, Vec2 size, const std::string& caption,
                  const ButtonLook& look) {
  Node& n = AddPanel(parent, name, at, size, look.fill);
  auto& b = n.Add<Button>();
  Caption(AddPlaced(n, "Text", {0, 0, 0}, size).Add<Label>(), caption, look);
  return b;
}

TextInput& AddInput(Node& parent, const std::string& name, const std::string& placeholder, int max_chars) {
  auto& f = parent.AddChild(name).Add<TextInput>();
  f.placeholder = placeholder;
  f.max_chars = max_chars;
  return f;
}

Dropdown& AddDropdown(Node& parent, const std::string& name) { return parent.AddChild(name).Add<Dropdown>(); }

Toggle& AddToggle(Node& parent, const std::string& name) { return parent.AddChild(name).Add<Toggle>(); }

}  // namespace kv
