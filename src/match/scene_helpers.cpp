#include "match/scene_helpers.h"

namespace kv::match {

Node& AddPanel(Node& parent, const std::string& name, Vec3 local, Vec2 size, Color color, const std::string& sprite) {
  Node& n = parent.AddChild(name);
  n.SetLocalPosition(local);
  n.SetSize(size);
  auto& img = n.AddComponent<Image>();
  img.color = color;
  img.sprite = sprite;
  return n;
}

Text& AddLabel(Node& parent, const std::string& name, Vec3 local, Vec2 size, const std::string& text, int fontSize,
               Color color) {
  Node& n = parent.AddChild(name);
  n.SetLocalPosition(local);
  n.SetSize(size);
  auto& t = n.AddComponent<Text>();
  t.text = text;
  t.fontSize = fontSize;
  t.color = color;
  return t;
}

}  // namespace kv::match
