/*
 * Creates a child node, sets its position and size, then attaches one component and fills its
 * fields.
 */
#include "match/scene_helpers.h"

namespace kv::match {

namespace {

Node& AddPlaced(Node& parent, const std::string& name, Vec3 local, Vec2 size) {
  Node& n = parent.AddChild(name);
  n.SetLocalPosition(local);
  n.SetSize(size);
  return n;
}

}  // namespace

Node& AddPanel(Node& parent, const std::string& name, Vec3 local, Vec2 size, Color color, const std::string& sprite) {
  Node& n = AddPlaced(parent, name, local, size);
  auto& img = n.AddComponent<Image>();
  img.color = color;
  img.sprite = sprite;
  return n;
}

// Returns the Text rather than the node, unlike AddPanel, so a caller can keep it and change the
// shown text later.
Text& AddLabel(Node& parent, const std::string& name, Vec3 local, Vec2 size, const std::string& text, int fontSize,
               Color color) {
  auto& t = AddPlaced(parent, name, local, size).AddComponent<Text>();
  t.text = text;
  t.fontSize = fontSize;
  t.color = color;
  return t;
}

}  // namespace kv::match
